// vrk-api as a child process in a folder, for the end-to-end tests; its
// standard output and error (the log, unless it is sent to files) are
// collected. The card-access simulator it starts writes its record, journal
// and reads its scenario in the same folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vrk::test {

// The programs this test program was built with.
std::filesystem::path api_program();
std::filesystem::path simulator_program();
// The folder to give vrk-api as `-r`: it holds the simulator alone.
std::filesystem::path simulator_folder();

// The files mapped into process `pid` (its loaded libraries among them).
std::set<std::string> mapped_files(pid_t pid);

// Polls `done` every 50 ms until it holds or `bound` passes; answers `done()` at the end.
template <class F>
bool wait_until(F done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class ApiProcess {
public:
    // Starts vrk-api in `folder` with `args`. The simulator's variables point
    // into the folder ("scenario.json", "sim-record.json", "sim-journal.jsonl");
    // `env` adds or replaces variables. In a sanitizer build the sanitizers'
    // reports of vrk-api and of the simulators it starts go to the folder
    // ("asan.<pid>", see sanitizer_reports.hpp).
    // `program` replaces api_program().
    ApiProcess(const std::filesystem::path& folder, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}, const std::filesystem::path& program = {});
    // Stops vrk-api (SIGTERM) and the simulators it started. In a sanitizer
    // build the simulators get SIGTERM too, so that their leak check runs, and
    // the test fails on any report in the folder, on an end by a signal the
    // harness did not send and on a non-zero exit code that no wait_exit() took
    // (except where port() answered 0 because it had ended: that start failure
    // is its caller's to report).
    ~ApiProcess();
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    std::string output();
    // The exit code once it has ended (-1 for a signal); the test then checks it.
    int wait_exit();
    // Whether it has ended; never waits.
    bool has_exited();
    // The daily log files in the folder's "logs" (with the -f option), one after the other.
    std::string log_files() const;
    // The port of "API started on <host>:<port>", once it is logged (to the
    // output or the log files) and the server accepts connections on it; 0
    // when it never does (it ended first, or the line never came).
    int port();
    pid_t pid() const { return pid_; }
    // Sends vrk-api a signal the test means to send: an end by it is expected.
    bool send_signal(int signal);

    // The simulator's record file; null while there is none.
    nlohmann::json record() const;
    // Every simulator pid the record knows of.
    std::vector<int> simulator_pids() const;
    // Children of vrk-api that have ended without being reaped.
    int zombie_children() const;

private:
    // Records how it ended once it has; waits for that when `block`.
    bool reap(bool block);
    // Stops the simulators vrk-api started.
    void stop_simulators();
    // The sanitizer build's checks of the end and of the report files.
    void check_end();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    int status_ = 0;
    bool code_read_ = false;
    bool terminated_ = false;
    std::vector<int> sent_signals_;  // by the test, through send_signal
    int port_ = 0;
    bool port_settled_ = false;  // port_ is final: the server accepted on it, or the program ended
    std::thread reader_;
    std::atomic<bool> output_ended_{false};  // the reader has read the output to its end
    std::mutex mutex_;
    std::string output_;
};

// The descriptors a process has open now (0 when it is gone).
inline std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

}  // namespace vrk::test
