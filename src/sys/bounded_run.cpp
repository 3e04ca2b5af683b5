/*
 * Runs a program to its end within a deadline, feeding it input and collecting a limited amount of
 * output. run_bounded opens the pipes it needs, has spawn_in_session start the child on their far
 * ends, and then moves data both ways in one poll loop until both pipes are closed or time runs
 * out. After that it collects the child's exit status, or kills the child's process group and
 * reports a time-out. Output that is given up, on a time-out, a failed wait or too much data, is
 * wiped before the call returns.
 */
#include "sys/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "core/unique_fd.hpp"
#include "sys/clipboard_text.hpp"

namespace vrk::sys {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


using core::Fd;

struct Pipe {
    Fd read, write;
    bool open() {
        int ends[2];
        // Close-on-exec keeps these ends out of programs that other threads start meanwhile; the
        // copies that dup2 makes in the child do not carry the flag.
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read.reset(ends[0]);
        write.reset(ends[1]);
        return true;
    }
};

// The flags record which of the two objects was initialised, so an early return destroys just
// those.
struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnParts() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// Starts the program in a session of its own: standard input `input` (or
// /dev/null), standard output `output` (or /dev/null), standard error
// /dev/null, the handed descriptor as kHandedDescriptor, no other; default
// signal mask and dispositions; the variables given only.
std::optional<pid_t> spawn_in_session(const BoundedRunSpec& spec, int input, int output) {
    SpawnParts parts;
    if (posix_spawn_file_actions_init(&parts.actions) != 0) return std::nullopt;
    parts.actions_ready = true;
    if (posix_spawnattr_init(&parts.attributes) != 0) return std::nullopt;
    parts.attributes_ready = true;
    auto& actions = parts.actions;
    bool files_ok =
        (input >= 0 ? posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO)
                    : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) == 0 &&
        (output >= 0 ? posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO)
                     : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    // The handed descriptor is placed after the pipe ends have been copied to 0 and 1, so a pipe
    // end that happens to hold the number kHandedDescriptor is not overwritten before its use.
    // Closing comes last for the same reason: it would take the source descriptors away.
    if (files_ok && spec.handed >= 0)
        files_ok = posix_spawn_file_actions_adddup2(&actions, spec.handed, kHandedDescriptor) == 0 &&
                   posix_spawn_file_actions_addclosefrom_np(&actions, kHandedDescriptor + 1) == 0;
    else if (files_ok)
        files_ok = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so without this reset the child would inherit, for
    // example, an ignored SIGPIPE from this process.
    for (const int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    const bool attributes_ok =
        posix_spawnattr_setsigmask(&parts.attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&parts.attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSID) == 0;
    if (!files_ok || !attributes_ok) return std::nullopt;
    std::string path = spec.program.string();
    std::vector<std::string> owned = spec.args;
    // argv and envp point into path, owned and variables, so these must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<char*> argv{path.data()};
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = spec.variables;
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, &parts.attributes, argv.data(), envp.data()) != 0)
        return std::nullopt;
    return pid;
}

// Writes `input` to `fd` as far as it takes it now; SIGPIPE from a closed
// pipe is taken on this thread and dropped, never delivered.
bool write_some(int fd, std::string_view& input) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t n = ::write(fd, input.data(), input.size());
    // Saved at once, because sigtimedwait below sets errno again.
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
    return n >= 0 || error == EAGAIN || error == EINTR;
}

}  // namespace

// RunEnd::exited also covers a child ended by a signal, so the wait status has to be tested as
// well.
bool BoundedRun::succeeded() const { return end == RunEnd::exited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int milliseconds_left(Clock::time_point deadline) {
    // Rounds down to whole milliseconds: 0.4 ms left gives 0, 1500 ms gives 1500, and 90 s is
    // capped to 60000.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

BoundedRun run_bounded(const BoundedRunSpec& spec) {
    BoundedRun ran;
    Pipe in, out;
    if ((spec.input && !in.open()) || (spec.read_output && !out.open())) return ran;
    const auto pid = spawn_in_session(spec, in.write.get() >= 0 ? in.read.get() : -1, out.read.get() >= 0 ? out.write.get() : -1);
    // The child has its own copies now. While this process held the output's write end, the read
    // below would never see end of file.
    in.read.close();
    out.write.close();
    if (!pid) return ran;

    std::string_view left = spec.input.value_or(std::string_view{});
    // Input larger than the pipe's free space would otherwise block the write while the child may
    // itself be blocked on a full output pipe.
    if (in.write.get() >= 0) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    // With empty input the child sees end of file straight away.
    if (left.empty()) in.write.close();
    bool in_time = true;
    char block[4096];
    while (in_time && (in.write.get() >= 0 || out.read.get() >= 0)) {
        pollfd watched[2];
        nfds_t count = 0;
        if (in.write.get() >= 0) watched[count++] = {in.write.get(), POLLOUT, 0};
        if (out.read.get() >= 0) watched[count++] = {out.read.get(), POLLIN, 0};
        const int n = ::poll(watched, count, milliseconds_left(spec.deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            in_time = false;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (watched[i].fd == in.write.get()) {
                // A child that stops reading early does not fail the run: the input is closed and
                // its output is still collected.
                if (!write_some(in.write.get(), left) || left.empty()) in.write.close();
                continue;
            }
            const ssize_t got = ::read(out.read.get(), block, sizeof block);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                out.read.close();
            } else if (ran.output.size() + static_cast<std::size_t>(got) > spec.most_output) {
                // Exactly most_output bytes still pass: with a limit of 5000 and 4096 held, 904
                // more fit and 905 discard everything. The run goes on, as the child's end must
                // still be collected.
                ran.output_too_long = true;
                wipe_text(ran.output);
                out.read.close();
            } else {
                append_wiped(ran.output, block, static_cast<std::size_t>(got));
            }
        }
    }
    // The block still holds the last output read.
    OPENSSL_cleanse(block, sizeof block);
    in.write.close();
    out.read.close();

    // Its end, looked for until the deadline; the pid stays ours until it is
    // collected, so the session killed is never another's.
    for (;;) {
        const pid_t done = ::waitpid(*pid, &ran.status, WNOHANG);
        if (done == *pid) break;
        // The child's status can't be had, for instance ECHILD when something else collected it,
        // so no result is claimed.
        if (done < 0 && errno != EINTR) {
            wipe_text(ran.output);
            ran.end = RunEnd::not_started;
            return ran;
        }
        // Tested after waitpid, so a child that has already ended counts as exited even when time
        // is up. The negative pid reaches the whole process group, which the child leads because
        // of POSIX_SPAWN_SETSID.
        if (!in_time || Clock::now() >= spec.deadline) {
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            // Waits without WNOHANG, since SIGKILL can't be caught, and leaves no zombie behind.
            while (::waitpid(*pid, &ran.status, 0) < 0 && errno == EINTR) {
            }
            wipe_text(ran.output);
            ran.output_too_long = false;
            ran.end = RunEnd::out_of_time;
            return ran;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    ran.end = RunEnd::exited;
    return ran;
}

}  // namespace vrk::sys
