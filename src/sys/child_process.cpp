#include "sys/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "commons/product.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "reader/library_file_check.hpp"

extern char** environ;

namespace vrk::sys {
namespace fs = std::filesystem;

std::string SysError::message() const {
    return context + ": " + error.message() + " (os error " + std::to_string(error.value()) + ")";
}

namespace {

using log::Level;

// Collects the child's exit status when it ends, so it never stays a zombie.
// A thread that only sleeps in waitpid costs nothing while the child runs, and
// unlike a SIGCHLD handler or waitpid(-1) it never takes the status of a child
// that other code in this process started and waits for.
void reap_when_done(pid_t pid, std::function<void(int)> on_exit = nullptr) {
    try {
        std::thread([pid, on_exit] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (on_exit) on_exit(status);
        }).detach();
    } catch (const std::system_error& e) {
        log::event(kSystemTarget, Level::Warn, "cannot watch the child process; it stays unreaped until it is collected",
                   {{"pid", std::to_string(pid)}, {"error", log::quoted(e.what())}});
        if (on_exit) on_exit(-1);
    }
}

// reap_when_done for a child whose standard output is the pipe `read_end`:
// the same thread first reads the output to its end (keeping at most
// kMaxChildOutput bytes, the rest is read and dropped), then collects the
// child and hands both to `on_exit`.
void reap_reading_output(pid_t pid, int read_end, std::function<void(int, std::string)> on_exit) {
    auto watch = [pid, read_end, on_exit] {
        std::string output;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const std::size_t room = kMaxChildOutput - std::min(kMaxChildOutput, output.size());
            output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
        ::close(read_end);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        on_exit(status, std::move(output));
    };
    try {
        std::thread(watch).detach();
    } catch (const std::system_error& e) {
        log::event(kSystemTarget, Level::Warn, "cannot watch the child process; it stays unreaped until it is collected",
                   {{"pid", std::to_string(pid)}, {"error", log::quoted(e.what())}});
        ::close(read_end);
        on_exit(-1, {});
    }
}

// Releases the spawn objects however the function is left.
struct SpawnObjects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnObjects() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

std::string as_text(const fs::path& path) { return unicode::to_valid_utf8(path.string()); }

// Names the failure in the product's words and logs it.
SysError failed(std::string context, const SysError& cause) {
    SysError error{std::move(context), cause.error};
    log::event(kSystemTarget, Level::Error, error.message());
    return error;
}

// A program to start (its path made absolute: the working folder changes
// before the program is looked up) and its argument vector.
struct Command {
    std::string context;  // "Failed to start <program>"
    std::string program;
    std::vector<std::string> args;
    std::vector<char*> pointers;

    static Result<Command, SysError> make(const fs::path& executable, const std::vector<std::string>& args) {
        std::error_code ec;
        const fs::path program = executable.is_absolute() ? executable : fs::absolute(executable, ec);
        if (ec) return SysError{"Failed to start " + as_text(executable), ec};
        return Command{"Failed to start " + as_text(program), program.string(), args, {}};
    }

    // The argument vector: program, arguments, null. Valid while the command stays in place.
    char* const* argv() {
        pointers.clear();
        pointers.push_back(program.data());
        for (auto& arg : args) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// The folders PATH names, in its order, an empty one as it stands (without
// PATH: /usr/bin and /bin). They point into the environment, which nothing
// here changes.
std::vector<std::string_view> path_folders() {
    const char* path_variable = std::getenv("PATH");
    const std::string_view folders = path_variable != nullptr ? path_variable : "/usr/bin:/bin";
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        out.push_back(folders.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<std::uint32_t, SysError> spawn_child(const fs::path& executable, const std::vector<std::string>& args,
                                     const fs::path& working_folder) {
    return spawn_child_then(executable, args, working_folder, nullptr);
}

std::optional<fs::path> find_root_only_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const std::string_view folder : path_folders()) {
        if (folder.empty() || folder.front() != '/') continue;  // a relative folder depends on where we are
        const fs::path candidate = fs::path(folder) / fs::path(name);
        if (::access(candidate.c_str(), X_OK) != 0) continue;
        if (auto real = reader_lib::only_root_can_change(candidate)) return real;
    }
    return std::nullopt;
}

std::optional<fs::path> find_in_path(std::string_view name) {
    if (name.empty()) return std::nullopt;
    auto runnable = [](const fs::path& candidate) {
        std::error_code ec;
        return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) {
        const fs::path given(name);
        if (runnable(given)) return given;
        return std::nullopt;
    }
    for (const std::string_view folder : path_folders()) {
        const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / fs::path(name);
        if (runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Starts the child; `output_fd`, when not -1, becomes its standard output.
Result<pid_t, SysError> spawn_process(const fs::path& executable, const std::vector<std::string>& args,
                                      const fs::path& working_folder, int output_fd) {
    auto command = Command::make(executable, args);
    if (!command) return command.error();
    const std::string& context = command->context;
    char* const* argv = command->argv();
    std::error_code ec;

    SpawnObjects objects;
    auto check = [&](int rc) { return rc == 0 ? std::error_code{} : std::error_code(rc, std::generic_category()); };
    if ((ec = check(posix_spawn_file_actions_init(&objects.actions)))) return SysError{context, ec};
    objects.actions_ready = true;
    if ((ec = check(posix_spawnattr_init(&objects.attributes)))) return SysError{context, ec};
    objects.attributes_ready = true;

    const std::string folder = working_folder.string();
    if (!folder.empty() && (ec = check(posix_spawn_file_actions_addchdir_np(&objects.actions, folder.c_str()))))
        return SysError{context, ec};
    if (output_fd >= 0 && (ec = check(posix_spawn_file_actions_adddup2(&objects.actions, output_fd, STDOUT_FILENO))))
        return SysError{context, ec};
    // Only the standard input, output and error go to the child: our sockets
    // and open files stay ours even when they lack close-on-exec.
    if ((ec = check(posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3)))) return SysError{context, ec};

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGXFSZ);
    if ((ec = check(posix_spawnattr_setsigmask(&objects.attributes, &no_signals)))) return SysError{context, ec};
    if ((ec = check(posix_spawnattr_setsigdefault(&objects.attributes, &default_signals))))
        return SysError{context, ec};
    if ((ec = check(posix_spawnattr_setflags(&objects.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))))
        return SysError{context, ec};

    pid_t pid = 0;
    if ((ec = check(::posix_spawn(&pid, command->program.c_str(), &objects.actions, &objects.attributes, argv,
                                  environ))))
        return SysError{context, ec};
    return pid;
}

}  // namespace

Result<std::uint32_t, SysError> spawn_child_then(const fs::path& executable, const std::vector<std::string>& args,
                                                 const fs::path& working_folder, std::function<void(int)> on_exit) {
    auto pid = spawn_process(executable, args, working_folder, -1);
    if (!pid) return pid.error();
    reap_when_done(*pid, std::move(on_exit));
    return static_cast<std::uint32_t>(*pid);
}

Result<std::uint32_t, SysError> spawn_child_reading_output(const fs::path& executable,
                                                           const std::vector<std::string>& args,
                                                           const fs::path& working_folder,
                                                           std::function<void(int, std::string)> on_exit) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return SysError{"Failed to start " + as_text(executable), std::error_code(errno, std::generic_category())};
    }
    auto pid = spawn_process(executable, args, working_folder, ends[1]);
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        return pid.error();
    }
    reap_reading_output(*pid, ends[0], std::move(on_exit));
    return static_cast<std::uint32_t>(*pid);
}

bool OwnedChild::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string OwnedChild::end_text() const {
    std::lock_guard lock(mutex_);
    if (!ended_) return {};
    if (WIFEXITED(wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(wait_status_));
    if (WIFSIGNALED(wait_status_)) return "signal " + std::to_string(WTERMSIG(wait_status_));
    return "wait status " + std::to_string(wait_status_);
}

std::string OwnedChild::last_error_line(std::chrono::milliseconds bound) const {
    return errors_ ? errors_->last_line(bound) : std::string();
}

bool OwnedChild::send(int signal) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    return ::kill(static_cast<pid_t>(pid_), signal) == 0;
}

bool OwnedChild::wait_ended(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return ended_signal_.wait_for(lock, bound, [this] { return ended_; });
}

// Waits without collecting, so the pid stays this child's while the lock is
// taken; then collects it and marks it ended under the lock.
void collect_when_done(const std::shared_ptr<OwnedChild>& child) {
    const auto pid = static_cast<pid_t>(child->pid_);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(child->mutex_);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child->ended_ = true;
        child->wait_status_ = status;
    }
    child->ended_signal_.notify_all();
    if (child->errors_) child->errors_->child_ended();
}

std::string_view child_end_text(ChildEnd end) {
    switch (end) {
        case ChildEnd::AlreadyEnded: return "already ended";
        case ChildEnd::Terminated: return "SIGTERM";
        case ChildEnd::Killed: return "SIGKILL";
        case ChildEnd::StillRunning: return "still running";
    }
    return "";
}

ChildEnd end_child(OwnedChild& child, std::chrono::milliseconds grace) {
    if (!child.send(SIGTERM)) return ChildEnd::AlreadyEnded;
    if (child.wait_ended(grace)) return ChildEnd::Terminated;
    child.send(SIGKILL);
    return child.wait_ended(kChildKillWait) ? ChildEnd::Killed : ChildEnd::StillRunning;
}

namespace {

// The child's report of a failed start: errno on `fd`, then the end.
[[noreturn]] void give_up(int fd) {
    const int error = errno;
    (void)!::write(fd, &error, sizeof error);
    ::_exit(127);
}

// What the started child runs between the fork and its program: only calls
// that are safe in the child of a threaded process. A failure is written to
// `report` (close-on-exec, so a started program closes it unwritten). The
// program's standard error is `errors` unless that is -1.
[[noreturn]] void run_tied_child(pid_t parent, int report, int errors, const char* folder, const char* program,
                                 char* const* argv) {
    int fd = report;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(fd);
    // This process may have ended before the request above was made.
    if (::getppid() != parent) ::_exit(127);
    if (errors >= 0) {
        // The report moves out of the way of descriptor 2 first.
        if (fd <= 2 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) give_up(report);
        if (errors == 2 ? ::fcntl(2, F_SETFD, 0) != 0 : ::dup2(errors, 2) < 0) give_up(fd);
    }

    // The handlers of this process make no sense in the child; what this
    // process ignores stays ignored, except SIGPIPE and SIGXFSZ.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
        if (!ignored || sig == SIGPIPE || sig == SIGXFSZ) ::sigaction(sig, &default_action, nullptr);
    }
    if (folder[0] != '\0' && ::chdir(folder) != 0) give_up(fd);
    // Only the standard input, output and error go to the program.
    if (fd != 3) {
        if (::dup3(fd, 3, O_CLOEXEC) < 0) give_up(fd);
        fd = 3;
    }
    ::close_range(4, UINT_MAX, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(program, argv, environ);
    give_up(fd);
}

}  // namespace

Result<std::shared_ptr<OwnedChild>, SysError> spawn_owned_child(const fs::path& executable,
                                                                const std::vector<std::string>& args,
                                                                const fs::path& working_folder) {
    // Everything the child needs is made before the fork: it may not allocate.
    auto command = Command::make(executable, args);
    if (!command) return command.error();
    const std::string& context = command->context;
    char* const* argv = command->argv();
    const std::string folder = working_folder.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return SysError{context, std::error_code(errno, std::generic_category())};
    // The thread that reads the child's errors starts first: should it not
    // start, the child writes to our standard error itself.
    auto errors = std::make_shared<ErrorTail>(as_text(executable.filename()));
    int errors_out = -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        try {
            std::thread([errors, fd = ends[0]] { errors->read_until_done(fd); }).detach();
            errors_out = ends[1];
        } catch (const std::system_error&) {
            ::close(ends[0]);
            ::close(ends[1]);
        }
    }
    if (errors_out < 0) errors.reset();
    const pid_t parent = ::getpid();
    // No handler of this process may run in the child before its own are set.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    // _Fork: no fork handlers, which are unsafe with other threads running.
    const pid_t pid = ::_Fork();
    if (pid == 0) run_tied_child(parent, report[1], errors_out, folder.c_str(), command->program.c_str(), argv);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    // The reading thread sees the end of the errors once the child's copy closes too.
    if (errors_out >= 0) ::close(errors_out);
    if (pid < 0) {
        ::close(report[0]);
        return SysError{context, std::error_code(fork_error, std::generic_category())};
    }
    if (errors) errors->started(static_cast<std::uint32_t>(pid));
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (errors) errors->child_ended();
        return SysError{context, std::error_code(child_error, std::generic_category())};
    }

    auto child = std::make_shared<OwnedChild>(static_cast<std::uint32_t>(pid), std::move(errors));
    try {
        std::thread([child] { collect_when_done(child); }).detach();
    } catch (const std::system_error& e) {
        log::event(kSystemTarget, Level::Warn, "cannot watch the child process; it stays unreaped until it is collected",
                   {{"pid", std::to_string(pid)}, {"error", log::quoted(e.what())}});
    }
    return child;
}

std::vector<std::string> sandbox_arguments(const SandboxStartParams& params) {
    std::vector<std::string> args{
        "grpc.server_address=" + params.server_address,
        "grpc.port=" + params.port,
    };
    if (params.mock_file_path) {
        const std::string& mock = *params.mock_file_path;
        args.push_back("grpc.log.file.path=\\\"\"" + params.user_folder.string() + "\"\\\"");
        args.push_back("grpc.mock=true");
        args.push_back("grpc.mock.file.path=" + mock);
        args.push_back("grpc.mock.file.path=\"" + mock + "\"\\");
    } else {
        args.push_back("grpc.log.file.path=.");
    }
    return args;
}

Result<std::string, SysError> start_sandbox_no_logging(SandboxStartParams params) {
    auto started = start_sandbox(std::move(params));
    if (!started) return started.error();
    return std::to_string((*started)->pid());
}

Result<std::shared_ptr<OwnedChild>, SysError> start_sandbox(SandboxStartParams params) {
    log::Span span(kSystemTarget, "start_sandbox_no_logging");
    const fs::path executable = params.root_folder / params.bin_name;
    log::event(kSystemTarget, Level::Info, "==> start sandbox executable: " + as_text(executable));
    log::event(kSystemTarget, Level::Info, "==> starting vrk-sandbox");
    const auto args = sandbox_arguments(params);

    auto started = spawn_owned_child(executable, args, params.user_folder);
    if (!started) return failed("Failed to start vrk-sandbox", started.error());
    const std::string pid = std::to_string((*started)->pid());
    log::event(kSystemTarget, Level::Info, "Sandbox started with pid:[" + pid + "]");
    log::event(kSystemTarget, Level::Info, "Sandbox log files can be found in: " + as_text(params.user_folder));
    return started;
}

std::vector<std::string> registry_arguments(const RegistryStartParams& params) {
    std::vector<std::string> args{
        "-U", params.user_folder.string(),
        "-s", params.server_address,
        "-p", params.port,
        "--workers", std::to_string(params.workers),
        // Always followed by one argument, empty when no origin is allowed.
        "--cors", commons::utils::cors_encode().value_or(""),
        "--env", params.env,
        "--log", params.log_filter,
    };
    if (params.file_logger) args.emplace_back("-f");
    if (params.console_logger) args.emplace_back("-q");
    if (params.http) args.emplace_back("--http");
    if (params.optional_consent) args.emplace_back("--optional.consent");
    if (commons::utils::get_response_checksum()) args.emplace_back("--response.checksum");
    if (params.ds_server_address) {
        log::event(kSystemTarget, Level::Info, "Using Distribution service " + *params.ds_server_address);
        args.emplace_back("--ds.server_address");
        args.push_back(*params.ds_server_address);
        if (params.jwt) {
            log::event(kSystemTarget, Level::Info, "JWT validation enabled");
            args.emplace_back("--enable.jwt");
        }
        if (params.ds_reg) {
            log::event(kSystemTarget, Level::Info, "Using DS as registry");
            args.emplace_back("--ds.reg");
        }
    }
    return args;
}

Result<std::uint32_t, SysError> spawn_registry(const RegistryStartParams& params) {
    log::Span span(kSystemTarget, "start_registry");
    const fs::path executable = params.root_folder / params.bin_name;
    log::event(kSystemTarget, Level::Info,
               "Start registry using executable " + as_text(executable) + " in path " + as_text(params.root_folder) +
                   " with port " + params.port);
    const auto args = registry_arguments(params);
    if (log::enabled(kSystemTarget, Level::Debug)) {
        std::string command = log::quoted(as_text(executable));
        for (const auto& arg : args) command += " " + log::quoted(arg);
        log::event(kSystemTarget, Level::Debug, "Start registry command " + command);
    }

    auto started = spawn_child(executable, args, params.root_folder);
    if (!started) return failed("Failed to start vrk-reg", started.error());
    return started;
}

Result<std::uint32_t, SysError> start_registry(const RegistryStartParams& params) {
    auto started = spawn_registry(params);
    if (started) std::this_thread::sleep_for(kRegistryStartPause);
    return started;
}

Result<std::uint32_t, SysError> restart_using_launcher(const fs::path& folder, const std::string& bin_name,
                                                const std::string& env) {
    log::Span span(kSystemTarget, "restart_using_launcher");
    const fs::path executable = folder / bin_name;
    log::event(kSystemTarget, Level::Info, "...restart API using executable: " + as_text(executable));

    auto started = spawn_child(executable, {"--env", env, "--restart"}, folder);
    const std::string product(commons::kProductName);
    if (!started) return failed("Failed to restart " + product + " with vrk-launch", started.error());
    log::event(kSystemTarget, Level::Info, product + " restarted with pid:[" + std::to_string(*started) + "]");
    return started;
}

}  // namespace vrk::sys
