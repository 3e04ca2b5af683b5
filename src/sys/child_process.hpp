// Starting the programs vrk-api runs beside itself: the card-access service,
// the registry and the launcher.
//
// A child gets a fixed argument list (no shell ever reads it), its working
// folder, the standard input, output and error of this process and its whole
// environment (so the VRK_* settings and the log filter reach it). No other
// descriptor of this process is passed on, and the signal mask and the SIGPIPE
// and SIGXFSZ dispositions are reset to the defaults. Nobody waits for a child:
// each one has a small background thread that collects its exit status when it
// ends, so an exited child never lingers as a zombie. After the start only the
// process id is kept.
//
// A child that cannot be started is answered as a SysError whose context is
// the product's message ("Failed to start vrk-sandbox", ...); the failure is
// also logged at ERROR. Whether it ends the process is the caller's decision:
// it does during start-up, while later restarts (the watchdog, the registry
// loop, the launcher) go on serving.
//
// The card-access service is a child this process owns: it is started tied to
// this process (the kernel ends it with SIGKILL when this process dies, however
// it dies), and the OwnedChild it is answered as lets start-up and the watchdog
// end it themselves. The registry serves every user of the machine and the
// launcher replaces this process, so neither is tied.
//
// These calls block the calling thread for the spawn (and start_registry for
// its pause); see child_process_async.hpp for the registry start that waits on
// an event loop instead, and for ending an owned child from an event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys_error.hpp"

namespace vrk::sys {

// Starts `executable` (made absolute against the current folder first) with
// `args` in `working_folder` (an empty path keeps the current folder). argv[0]
// is the absolute executable path. Answers the child's process id.
Result<std::uint32_t, SysError> spawn_child(const std::filesystem::path& executable,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& working_folder);

// spawn_child, and once the child has ended and been collected, `on_exit`
// runs on its reaper thread with the wait status. (Should no reaper thread
// start, it runs at once with -1, so nobody waits for an end never reported.)
Result<std::uint32_t, SysError> spawn_child_then(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& working_folder,
                                                 std::function<void(int)> on_exit);

// The most of a child's standard output that spawn_child_reading_output keeps.
inline constexpr std::size_t kMaxChildOutput = 64 * 1024;

// spawn_child_then with the child's standard output going to a pipe in place
// of this process's: its reaper thread reads the output to its end, collects
// the child, and runs `on_exit` with the wait status and the output (-1 and
// nothing when no reaper thread starts).
Result<std::uint32_t, SysError> spawn_child_reading_output(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& working_folder,
                                                           std::function<void(int, std::string)> on_exit);

// The program `name` as execvp finds it: `name` itself when it holds a "/",
// else the first executable regular file of that name in the folders of PATH
// ("/usr/bin:/bin" when PATH is unset; an empty entry is the current folder).
// Absent when there is none.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// The program `name` (no "/" in it) taken only where root alone can change
// it: the first executable file of that name in the absolute folders of
// PATH ("/usr/bin:/bin" when PATH is unset; a relative entry is passed over)
// that, with every link resolved, passes the PKCS#11
// libraries' root rule (reader_lib::only_root_can_change); its resolved path.
// A program of that name in a folder another account could write is passed
// over, never run. Absent when there is none.
std::optional<std::filesystem::path> find_root_only_program(std::string_view name);

// Log target of what an owned child writes to its standard error.
inline constexpr std::string_view kChildOutputTarget = "vrk_api::sys::child_process";

// How long the reader of an owned child's standard error goes on once the
// child has ended: what the child wrote last still comes through, and a
// process it left behind that holds the pipe (a `setsid sleep 600 &`) holds
// no thread or pipe of ours after it.
inline constexpr std::chrono::milliseconds kChildErrorGrace{300};

// What an owned child writes to its standard error, read by a thread of this
// process. Each line is one log event at INFO, as the child's: its program
// and pid, and the line quoted (never as a line of ours, whatever it holds),
// cut at kLongestLine bytes (bytes_left_out= counts the rest); a last line
// without its newline is still an event of its own. Empty lines are left out.
// The last line is also kept for the log of the child's end.
class ErrorTail {
public:
    // The most of one line that is logged and kept.
    static constexpr std::size_t kLongestLine = 512;

    explicit ErrorTail(std::string program);
    ~ErrorTail();
    ErrorTail(const ErrorTail&) = delete;
    ErrorTail& operator=(const ErrorTail&) = delete;

    // The child's pid, once it is known (lines read before wait for it).
    void started(std::uint32_t pid);
    // The child has ended: the reader stops once the pipe is empty and
    // closed, or kChildErrorGrace after this at the latest.
    void child_ended();
    // A line the child wrote (logged and kept, see above); `left_out` bytes of
    // it were past kLongestLine.
    void add_line(std::string line, std::size_t left_out = 0);
    void close();
    // The last non-empty line, once the reader has stopped or `bound` has
    // passed (whatever has come by then).
    std::string last_line(std::chrono::milliseconds bound) const;

    // Reads `fd` (the pipe's reading end, which it closes) as described above
    // until the pipe closes or the grace after the child's end has passed.
    void read_until_done(int fd);

private:
    std::uint32_t pid_for_log();

    const std::string program_;
    int ended_fd_ = -1;  // an eventfd made readable by child_ended(); -1 when none could be made
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint32_t pid_ = 0;
    bool ended_ = false;
    std::string last_;
    bool closed_ = false;
};

// A child this process started and may end. Its reaper thread marks it ended
// before it releases the pid, and signals are sent under the same lock, so a
// signal sent through it never reaches another process that reused the pid.
class OwnedChild {
public:
    explicit OwnedChild(std::uint32_t pid, std::shared_ptr<ErrorTail> errors = nullptr)
        : pid_(pid), errors_(std::move(errors)) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;

    std::uint32_t pid() const { return pid_; }
    // Whether it has ended and been collected.
    bool ended() const;
    // How it ended, once it has: "exit status 3", "signal 9" (empty before).
    std::string end_text() const;
    // The last line it wrote to its standard error (see spawn_owned_child),
    // waiting at most `bound` for the rest of its output; empty when it wrote
    // none or its errors were not read.
    std::string last_error_line(std::chrono::milliseconds bound) const;
    // Sends `signal` unless it has ended; answers whether it was sent.
    bool send(int signal);
    // Waits up to `bound` for its end; answers ended().
    bool wait_ended(std::chrono::milliseconds bound);

private:
    friend void collect_when_done(const std::shared_ptr<OwnedChild>& child);
    mutable std::mutex mutex_;
    std::condition_variable ended_signal_;
    const std::uint32_t pid_;
    const std::shared_ptr<ErrorTail> errors_;
    bool ended_ = false;
    int wait_status_ = 0;
};

// How an owned child was ended.
enum class ChildEnd {
    AlreadyEnded,  // it had ended before
    Terminated,    // it ended after SIGTERM
    Killed,        // it ended after SIGKILL
    StillRunning,  // not even SIGKILL ended it within the bound
};

// The grace between SIGTERM and SIGKILL when an owned child is ended.
inline constexpr std::chrono::milliseconds kChildEndGrace{2000};
// How long an end waits after SIGKILL before it gives up.
inline constexpr std::chrono::milliseconds kChildKillWait{2000};

// "SIGTERM", "SIGKILL", ... for the log.
std::string_view child_end_text(ChildEnd end);

// SIGTERM, SIGKILL when it has not ended after `grace`, and waits until it is
// collected, blocking the calling thread (see end_child_async for an event
// loop). Never signals a child that has ended.
ChildEnd end_child(OwnedChild& child, std::chrono::milliseconds grace = kChildEndGrace);

// Like spawn_child, but the child is tied to this process: before its program
// starts it asks the kernel for SIGKILL when this process ends (and ends at
// once when this process has ended already). Call it from the main thread: the
// kernel sends that signal when the thread that started the child ends. Its
// standard error goes through a pipe that a thread of this process reads and
// logs line by line (see ErrorTail), until the child has ended and
// kChildErrorGrace has passed; should that thread not start, the child writes
// to ours directly.
Result<std::shared_ptr<OwnedChild>, SysError> spawn_owned_child(const std::filesystem::path& executable,
                                                                const std::vector<std::string>& args,
                                                                const std::filesystem::path& working_folder);

// Everything needed to start the card-access service; start-up keeps a copy
// for the watchdog, which restarts the service with the same values.
struct SandboxStartParams {
    std::optional<std::string> mock_file_path;
    std::string bin_name;
    std::string server_address;
    std::string port;
    std::filesystem::path user_folder;  // working folder and log folder
    std::filesystem::path root_folder;  // holds the executable
};

// The service's arguments, in order (without argv[0]).
std::vector<std::string> sandbox_arguments(const SandboxStartParams& params);

// Starts the card-access service in the user folder, owned and tied to this
// process; answers its process id in decimal. Context of a failure: "Failed to
// start vrk-sandbox".
Result<std::string, SysError> start_sandbox_no_logging(SandboxStartParams params);

// start_sandbox_no_logging that answers the owned child itself, so the caller
// can end it.
Result<std::shared_ptr<OwnedChild>, SysError> start_sandbox(SandboxStartParams params);

// Everything needed to start the registry.
struct RegistryStartParams {
    std::optional<std::string> ds_server_address;  // absent in offline mode
    std::string bin_name;
    std::string port;
    std::string server_address;
    std::string env;         // "acc", "dev" or "prod"
    std::string log_filter;  // the registry's log filter
    std::uint16_t workers = 2;
    std::filesystem::path root_folder;  // holds the executable; working folder
    std::filesystem::path user_folder;
    bool ds_reg = false;
    bool jwt = false;
    bool optional_consent = false;
    bool http = false;
    bool file_logger = false;
    bool console_logger = false;
};

// The registry's arguments, in order (without argv[0]). Reads the CORS origin
// set and the response-checksum switch of the settings store now.
std::vector<std::string> registry_arguments(const RegistryStartParams& params);

// How long start_registry waits after a successful spawn, so the registry can
// open its port before it is called.
inline constexpr std::chrono::milliseconds kRegistryStartPause{500};

// Starts the registry in its root folder and answers its process id at once.
// Context of a failure: "Failed to start vrk-reg".
Result<std::uint32_t, SysError> spawn_registry(const RegistryStartParams& params);

// spawn_registry, then (when it started) blocks the calling thread for
// kRegistryStartPause. For code off any event loop; an event loop task uses
// start_registry_async instead.
Result<std::uint32_t, SysError> start_registry(const RegistryStartParams& params);

// Starts "<folder>/<bin_name> --env <env> --restart" in `folder`; answers the
// launcher's process id. The API keeps running. Context of a failure:
// "Failed to restart <product name> with vrk-launch".
Result<std::uint32_t, SysError> restart_using_launcher(const std::filesystem::path& folder,
                                                const std::string& bin_name, const std::string& env);

}  // namespace vrk::sys
