// This process's file descriptors: the limit, the count, and the checks of the
// code that must not run out of them (the server's accept loop keeps a reserve
// for card calls, key files and logs; the card-access channel is only made when
// descriptors are free, since gRPC aborts the process when it cannot get one).
//
// Header only: the HTTP server, the gRPC channel and start-up all use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>

namespace vrk::core {

// Descriptors the server leaves free for everything but new connections.
inline constexpr std::size_t kDescriptorReserve = 64;
// Descriptors that must be free before a card-access channel is made.
inline constexpr std::size_t kChannelDescriptors = 16;

// The soft RLIMIT_NOFILE; the largest size_t when unlimited or unknown.
inline std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The open descriptors, counted in /proc/self/fd (which takes one itself while
// it is read; not counted). Reads the whole folder: call it rarely. When even
// that descriptor cannot be had, answers the limit.
inline std::size_t open_descriptors() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return descriptor_limit();
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count > 0 ? count - 1 : 0;
}

// limit - open, 0 when none is free.
inline std::size_t free_descriptors() {
    const std::size_t limit = descriptor_limit();
    const std::size_t open = open_descriptors();
    return open < limit ? limit - open : 0;
}

// Whether `needed` descriptors (at most kChannelDescriptors) can be had right
// now: takes them and gives them back at once. A few system calls, no folder read.
inline bool descriptors_available(std::size_t needed = kChannelDescriptors) {
    std::array<int, kChannelDescriptors> taken{};
    std::size_t got = 0;
    if (needed > taken.size()) needed = taken.size();
    for (; got < needed; ++got) {
        // A duplicate of the standard input; /dev/null when there is none.
        int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 && got == 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 && got > 0) fd = ::fcntl(taken[0], F_DUPFD_CLOEXEC, 3);
        if (fd < 0) break;
        taken[got] = fd;
    }
    for (std::size_t i = 0; i < got; ++i) ::close(taken[i]);
    return got == needed;
}

// Raises the soft RLIMIT_NOFILE to the hard one. Answers the soft limit
// before and after (equal when there was nothing to raise or it failed).
struct DescriptorLimits {
    std::size_t before = 0;
    std::size_t after = 0;
};
inline DescriptorLimits raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const auto before = static_cast<std::size_t>(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return {before, static_cast<std::size_t>(limit.rlim_cur)};
}

// The accept loop's view of the free descriptors: an exact count when the
// last one was near the reserve or a second old, otherwise the last count
// plus the connections accepted since (closes are not seen, so the estimate
// errs towards too few free). For one thread.
class DescriptorBudget {
public:
    explicit DescriptorBudget(std::size_t reserve) : reserve_(reserve) {}

    // Whether at least the reserve would stay free after one more connection.
    bool room_for_one() {
        const std::size_t limit = descriptor_limit();
        const auto now = std::chrono::steady_clock::now();
        if (!counted_ || now - counted_at_ > std::chrono::seconds(1) ||
            open_ + accepted_since_ + 2 * reserve_ + 1 >= limit) {
            open_ = open_descriptors();
            accepted_since_ = 0;
            counted_ = true;
            counted_at_ = now;
        }
        return open_ + accepted_since_ + 1 + reserve_ <= limit;
    }
    // Counts one accepted connection.
    void accepted() { ++accepted_since_; }

private:
    std::size_t reserve_;
    std::size_t open_ = 0;
    std::size_t accepted_since_ = 0;
    bool counted_ = false;
    std::chrono::steady_clock::time_point counted_at_{};
};

}  // namespace vrk::core
