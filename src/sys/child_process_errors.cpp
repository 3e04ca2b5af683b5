// The reader of an owned child's standard error (see ErrorTail).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "sys/child_process.hpp"

namespace vrk::sys {

namespace {

// How long a line read before the child's pid is known waits for it.
constexpr std::chrono::milliseconds kPidWait{2000};
// Without an eventfd, how often the reader looks whether the child has ended.
constexpr std::chrono::milliseconds kEndedPoll{250};

using Clock = std::chrono::steady_clock;

// Never negative: poll() takes a negative timeout as "wait without end", so a moment already past
// must give 0.
int milliseconds_until(Clock::time_point at) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// When eventfd() fails, ended_fd_ stays negative and read_until_done looks at ended_ every
// kEndedPoll instead of being woken.
ErrorTail::ErrorTail(std::string program)
    : program_(std::move(program)), ended_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ErrorTail::~ErrorTail() {
    if (ended_fd_ >= 0) ::close(ended_fd_);
}

void ErrorTail::started(std::uint32_t pid) {
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }
    changed_.notify_all();
}

// The flag is set before the eventfd is written, so a reader woken by the write finds ended_ true
// at the top of its loop.
void ErrorTail::child_ended() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    if (ended_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(ended_fd_, &one, sizeof one);
    }
    changed_.notify_all();
}

// Answers 0 when started() has not come within kPidWait; the line is then logged with pid 0 rather
// than lost.
std::uint32_t ErrorTail::pid_for_log() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPidWait, [this] { return pid_ != 0; });
    return pid_;
}

// Logs one line and keeps it as the last. With a bound of 10, a 13-byte ASCII line arrives as 11
// bytes and left_out 2; the cut keeps 10 and left_out becomes 3. pid_for_log locks mutex_ itself,
// so the lock here is taken only after it has returned.
void ErrorTail::add_line(std::string line, std::size_t left_out) {
    if (line.empty()) return;
    const std::string_view whole = core::cut_utf8(line, kLongestLine);
    left_out += line.size() - whole.size();
    line.resize(whole.size());
    const std::uint32_t pid = pid_for_log();
    if (left_out == 0) {
        log::event(kChildOutputTarget, log::Level::Info, "standard error of a program this one started",
                   {{"program", log::quoted(program_)}, {"pid", std::to_string(pid)}, {"line", log::quoted(line)}});
    } else {
        log::event(kChildOutputTarget, log::Level::Info, "standard error of a program this one started",
                   {{"program", log::quoted(program_)},
                    {"pid", std::to_string(pid)},
                    {"line", log::quoted(line)},
                    {"bytes_left_out", std::to_string(left_out)}});
    }
    std::lock_guard lock(mutex_);
    last_ = std::move(line);
}

void ErrorTail::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Waits until the reader has closed or `bound` has passed; in the second case the answer is the
// last line so far, empty when there was none.
std::string ErrorTail::last_line(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [this] { return closed_; });
    return last_;
}

// Owns `fd` and closes it at the end. Reads until end of file, an error, or a quiet pipe once
// kChildErrorGrace after the child's end is over: a process the child left behind may hold the
// pipe open, so end of file alone may not come.
void ErrorTail::read_until_done(int fd) {
    std::string line;
    std::size_t left_out = 0;
    std::optional<Clock::time_point> stop_at;  // set once the child has ended
    char buffer[4096];
    for (;;) {
        if (!stop_at) {
            std::lock_guard lock(mutex_);
            if (ended_) stop_at = Clock::now() + kChildErrorGrace;
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {ended_fd_, POLLIN, 0}};
        // The eventfd is never read, so it stays readable once written; watching it after the end
        // is noted would make every poll return at once.
        const nfds_t count = !stop_at && ended_fd_ >= 0 ? 2 : 1;
        const int timeout = stop_at ? milliseconds_until(*stop_at)
                            : ended_fd_ >= 0 ? -1
                                             : static_cast<int>(kEndedPoll.count());
        const int ready = ::poll(watched, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            if (stop_at) break;  // the grace after the end has passed
            continue;
        }
        // Only the eventfd woke the poll; a read now could block on an empty pipe.
        if (watched[0].revents == 0) continue;  // the end is noted at the top
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
            if (c == '\n') {
                add_line(std::exchange(line, {}), std::exchange(left_out, 0));
            } else if (line.size() <= kLongestLine) {
                line += c;  // one byte over the bound, so the cut keeps whole characters
            } else {
                ++left_out;
            }
        }
    }
    // Output that ends without a newline still counts as a line; an empty rest is dropped by
    // add_line.
    add_line(std::move(line), left_out);
    ::close(fd);
    // Comes after the last add_line, so whoever waits in last_line sees the final line.
    close();
}

}  // namespace vrk::sys
