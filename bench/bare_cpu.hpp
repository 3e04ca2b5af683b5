// The CPU a bare benchmark program spends on its timed work: user and system
// time of all its threads (getrusage), from when the clock is made until it is
// printed, and its context switches over the same span. The program prints it
// as its last line, "cpu <seconds> <operations> <context switches> <voluntary
// ones>", after its figures; bench/common.sh's run_bare takes that line
// off and keeps the CPU per operation, so start-up (library loading, key
// making, threads) is not counted, as vrk-api's is not.
#pragma once

#include <sys/resource.h>

#include <cstdio>

class BareCpu {
public:
    BareCpu() : start_(now()), switches_(switches()), voluntary_(voluntary()) {}

    // Call once the timed work is over (its threads joined).
    void print(long operations) const {
        std::printf("cpu %.6f %ld %ld %ld\n", now() - start_, operations, switches() - switches_,
                    voluntary() - voluntary_);
    }

private:
    static double now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    static long switches() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_nvcsw + usage.ru_nivcsw;
    }
    // The waits the program chose itself; the others are the scheduler's
    // (another program wanted the core).
    static long voluntary() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_nvcsw;
    }
    static double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

    double start_;
    long switches_;
    long voluntary_;
};
