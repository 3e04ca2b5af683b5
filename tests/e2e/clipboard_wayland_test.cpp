// The Wayland clipboard against a real compositor: a headless sway run as the
// unprivileged account (sway refuses root), with wl-clipboard's programs run
// as that account to put things on the clipboard and look at it, and vrk-api
// run as that account in the same session.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wayland-server.h>

#include "support/api_with_simulator.hpp"
#include "support/clipboard_cases.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sys/child_process.hpp"
#include "sys/clipboard_text.hpp"
#include "sys/clipboard_wayland.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vrk::test::ApiError;
using vrk::test::ApiInstance;
using vrk::test::kUnprivilegedUid;
using vrk::test::RequestOptions;
using vrk::test::TempDir;
using vrk::test::wait_until;

// These tests check clipboard reading and emptying at three depths: through vrk-api's GET
// /clipboard, through the factory and the clipboard object it returns, and through the log of a
// starting vrk-api. A Sway object comes first, since its socket name and runtime folder form the
// environment that vrk-api or the factory reads. Route tests pass that environment to an
// ApiInstance; factory and backend tests set it with Variable and do most of their checks in a
// forked child under the compositor's account. SilentSocket and SmallCompositor stand in where a
// real compositor would answer too well. Tests skip themselves when the account or a program they
// need is not available.
constexpr ApiError kClipboardError{500, 109};
// The factory's wait for a compositor's globals where a test needs its
// verdict: far beyond what a loaded machine takes.
constexpr std::chrono::milliseconds kVerdict = 20s;
// The ç takes two bytes in UTF-8 and the text ends in a space, so a wrong decoding or a trimmed
// end shows up in a plain comparison.
const std::string kWord = "façade ";
// The first bytes of a PNG file, and a few more.
const std::string kImage = std::string("\x89PNG\r\n\x1a\n", 8) + "not-text";

// The bearer token has to equal the VRK_REG_TOKEN that the tests put into vrk-api's environment.
RequestOptions registry_call() { return {.marker = false, .headers = {{"Authorization", "Bearer t0k"}}}; }

// Gives the reason to skip, or nullopt when the tests can run. Tests ask it before they build a
// Sway, whose constructor throws when sway cannot start.
std::optional<std::string> why_not_here() {
    if (const auto why = vrk::test::why_not_unprivileged()) return why;
    for (const char* program : {"sway", "wl-copy", "wl-paste", "timeout"})
        if (!vrk::sys::find_in_path(program)) return std::string(program) + " is not installed";
    return std::nullopt;
}

// What a program run as the unprivileged account ended with.
struct Ran {
    int code = -1;  // exit code; -1 when it did not end by itself
    std::string output;
};

// A headless sway of the unprivileged account, in a runtime folder of its own.
class Sway {
public:
    // Builds the folders as the test's account and hands them over at the end. Others may pass
    // through the home folder but not list it, and the runtime folder is the owner's alone.
    // Starting sway comes last, because spawn uses both paths and sway must be able to write its
    // socket there.
    Sway() : home_(vrk::test::unprivileged_root()) {
        fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        runtime_ = home_.path() / "run";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        vrk::test::write_text(home_.path() / "config", "output HEADLESS-1 resolution 640x480\n");
        if (::chown(runtime_.c_str(), kUnprivilegedUid, kUnprivilegedUid) != 0 ||
            ::chown(home_.path().c_str(), kUnprivilegedUid, kUnprivilegedUid) != 0)
            throw std::runtime_error("cannot give the runtime folder to the unprivileged account");
        start();
    }
    ~Sway() {
        stop();
        if (log_fd_ >= 0) ::close(log_fd_);
    }

    // Starts it (again) and waits until its socket is there.
    void start() {
        // The -1 gives sway /dev/null as input. log_descriptor() is evaluated before spawn's body
        // runs, so spawn finds output equal to log_fd_ and sends the error stream to the log too.
        pid_ = spawn({"sway", "-c", (home_.path() / "config").string()},
                     {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}, -1,
                     log_descriptor());
        // The socket's name is picked by sway, so it is looked up in the folder and not assumed.
        // If none appears within 30 seconds, the exception carries sway's log.
        const bool up = wait_until([&] { return !socket_name().empty(); }, 30s);
        if (!up) throw std::runtime_error("sway did not open its socket: " + vrk::test::read_text(log()));
        display_ = socket_name();
    }
    // Ends it (SIGTERM, then SIGKILL) and collects it.
    void stop() {
        // Makes a second stop harmless, and guards the kill: with pid_ at -1, -pid_ would be
        // process 1, and with 0 it would be the test's own process group. The negative pid reaches
        // sway's whole group, which exists because spawn calls setsid.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // collected() already reaps sway when SIGTERM was enough, so the blocking waitpid belongs
        // to the SIGKILL branch. SIGKILL also ends a sway that is still paused, which would leave
        // SIGTERM pending.
        if (!wait_until([&] { return collected(); }, 15s)) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The pid may be given to another process once it is collected, so a later stop must not
        // signal it.
        pid_ = -1;
    }
    // Stops sway itself, not its group. The kernel still takes connections on the listening
    // socket, so clients get connected and then wait for an answer that does not come.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    const std::string& display() const { return display_; }
    const fs::path& runtime() const { return runtime_; }
    // The two variables a client needs to find this compositor. They are a copy of the current
    // state: a vrk-api started with them keeps the old display name even if sway restarts under
    // another one.
    std::map<std::string, std::string> session() const {
        return {{"WAYLAND_DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_.string()}};
    }

    // Runs `argv` as the account in the session, bounded by `timeout`, giving
    // it `input`; its output is read unless it leaves a server behind (wl-copy).
    Ran run(std::vector<std::string> argv, const std::string& input = {}, bool read_output = true) const {
        // Turns wl-paste --no-newline into timeout -s KILL 20 wl-paste --no-newline. This bounds
        // the read loop and the waitpid below when the compositor or the clipboard's owner is
        // stuck.
        argv.insert(argv.begin(), {"timeout", "-s", "KILL", "20"});
        // `out` stays at -1 when no output is wanted, which spawn turns into /dev/null.
        int in[2], out[2] = {-1, -1};
        // Close-on-exec keeps the program from inheriting the write end of its own input pipe,
        // with which it would never see the end of its input. The copies that dup2 makes in spawn
        // do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || (read_output && ::pipe2(out, O_CLOEXEC) != 0))
            throw std::runtime_error("no pipe");
        const pid_t pid = spawn(argv, {}, in[0], read_output ? out[1] : -1);
        ::close(in[0]);
        // With this end left open in the test, the read below would never report the end of the
        // output.
        if (read_output) ::close(out[1]);
        // All the input is written before any output is read, which suits wl-copy, as it takes in
        // its whole input first. A short write is treated as a failure.
        if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            throw std::runtime_error("cannot give the program its input");
        ::close(in[1]);
        Ran ran;
        char block[4096];
        // Reads until every holder of the pipe's write end has closed it; a failed read is tried
        // again. A wl-copy server in the background would keep its inherited output open, so
        // copy() passes false and the loop is skipped.
        for (ssize_t n; read_output && (n = ::read(out[0], block, sizeof block)) != 0;)
            if (n > 0) ran.output.append(block, static_cast<std::size_t>(n));
        if (read_output) ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program ended by a signal has no exit code and gives -1, so a comparison with 0 fails
        // for it as well.
        ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ran;
    }
    // Returns nothing because ASSERT_EQ needs a void function. A failure here ends copy() but not
    // the test that called it.
    void copy(const std::string& text, const std::string& type = {}) const {
        std::vector<std::string> argv = {"wl-copy"};
        if (!type.empty()) argv.insert(argv.end(), {"--type", type});
        ASSERT_EQ(run(argv, text, false).code, 0);
    }
    // Starts wl-copy in the foreground owning `text`; answers its pid.
    pid_t own(const std::string& text) const {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        // There is no timeout program in front, so the pid is wl-copy's own and a SIGSTOP sent to
        // it really stops the owner. The caller has to end and collect it.
        const pid_t pid = spawn({"wl-copy", "--foreground"}, {}, in[0], -1);
        ::close(in[0]);
        if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot give wl-copy its text");
        ::close(in[1]);
        return pid;
    }
    // Whether wl-paste finds no text there: nothing at all, or the empty text.
    bool holds_no_text() const {
        const Ran pasted = run({"wl-paste", "--no-newline"});
        // wl-paste exits with an error when the clipboard holds nothing, and with 0 and no output
        // when it holds the empty text. Both count here.
        return pasted.code != 0 || pasted.output.empty();
    }

private:
    fs::path log() const { return home_.path() / "sway.log"; }
    int log_descriptor() {
        // Opened once and kept for the object's life, so a restarted sway appends to the same log.
        // spawn also recognises sway's output by this descriptor.
        if (log_fd_ < 0) log_fd_ = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return log_fd_;
    }
    // The name of its listening socket in the runtime folder; empty while there is none.
    std::string socket_name() const {
        std::error_code ec;
        // The error_code forms turn a folder that cannot be read into "no socket yet", so start()
        // keeps polling and does not end with an exception.
        for (fs::directory_iterator it(runtime_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // libwayland puts a lock file beside the socket: wayland-1 is accepted, while
            // wayland-1.lock has the same prefix but is no socket.
            if (name.rfind("wayland-", 0) == 0 && it->is_socket()) return name;
        }
        return {};
    }
    bool collected() {
        int status = 0;
        // waitpid answers 0 while sway runs and its pid once it has ended. That answer comes a
        // single time, so this must not be polled again after it was true.
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
    }
    // Starts `argv` as the account in a session of its own, with the
    // session's variables and `extra`.
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int input,
                int output) const {
        // The environment is built from nothing, so variables a test sets for itself do not reach
        // sway or the wl-clipboard programs through it. WAYLAND_DISPLAY is left out on the first
        // start, when no name is known yet.
        std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.path().string(),
                                        "XDG_RUNTIME_DIR=" + runtime_.string()};
        if (!display_.empty()) env.push_back("WAYLAND_DISPLAY=" + display_);
        env.insert(env.end(), extra.begin(), extra.end());
        // Error text goes to the log for sway and to /dev/null for the others, so that it cannot
        // mix with output a test compares byte by byte.
        const int error_fd = output >= 0 && output != log_fd_ ? ::open("/dev/null", O_WRONLY) : output;
        const pid_t pid = ::fork();
        // The child leads a session and process group of its own, which stop() relies on to signal
        // sway's whole group without touching the test.
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(input >= 0 ? input : null, 0);
            ::dup2(output >= 0 ? output : null, 1);
            ::dup2(error_fd >= 0 ? error_fd : null, 2);
            // Inside as_unprivileged the account is already the right one, and setgroups would
            // fail there, so the change is skipped. Otherwise the user id goes last: after setuid
            // the process may no longer change its groups.
            if (::geteuid() != kUnprivilegedUid &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0))
                ::_exit(126);
            // The arrays point into strings that stay alive until exec replaces the process.
            // execvpe searches the PATH of the calling process, not the one in `env`, so the
            // lookup follows the test's own PATH.
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        if (error_fd >= 0 && error_fd != output) ::close(error_fd);
        return pid;
    }

    TempDir home_;
    fs::path runtime_;
    std::string display_;
    pid_t pid_ = -1;
    int log_fd_ = -1;
};

// Declared here because children_named below uses it ahead of its definition.
std::string proc_text(const fs::path& file);

// The processes whose parent is `parent` and whose name is `name`.
int children_named(pid_t parent, const std::string& name) {
    int found = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        // Entries that are no process yield "" here and are skipped. An ended child that was not
        // collected still has its stat line, so it counts as a child too.
        const std::string text = proc_text(it->path() / "stat");
        if (text.empty()) continue;  // ended meanwhile
        // For "812 (wl-paste) S 790" the brackets are at 4 and 13, so the name is the 8 characters
        // from 5 and the rest starts at 15 with the state and the parent 790. The last closing
        // bracket is taken because a name may contain brackets itself.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == name) ++found;
    }
    return found;
}

// The whole content of a /proc file; "" when its process has ended meanwhile
// (opening or reading it then fails, ESRCH among others).
std::string proc_text(const fs::path& file) {
    // The file is read to its end in blocks, since /proc files report a size of 0 and cannot be
    // sized beforehand.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Drops what was already read, so a caller sees either the whole content or "" and not
            // half an entry.
            text.clear();  // ended while read: as if it were gone
            break;
        }
        if (n == 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The wl-copy servers of the session in `runtime` that own a text vrk-api
// set (the tests' own wl-copy calls give no type).
std::vector<pid_t> owners_of_a_set_text(const fs::path& runtime) {
    // The length is given because the arguments are separated by null bytes, at the first of which
    // a plain literal would end. The leading slash asks for a program started by its path; the
    // tests start theirs as plain wl-copy.
    const std::string set_by_vrk_api = std::string("/wl-copy\0--type\0text/plain;charset=utf-8\0", 41);
    // The null bytes on both sides make the whole entry match, so a runtime folder /a/run is not
    // taken for /a/run2.
    const std::string in_session = std::string("\0XDG_RUNTIME_DIR=", 17) + runtime.string() + std::string("\0", 1);
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        if (proc_text(it->path() / "cmdline").find(set_by_vrk_api) == std::string::npos) continue;
        // The first variable in environ has no null byte before it. Adding one lets it match like
        // the others.
        if ((std::string(1, '\0') + proc_text(it->path() / "environ")).find(in_session) == std::string::npos) continue;
        found.push_back(std::atoi(it->path().filename().c_str()));
    }
    return found;
}

// Where the descriptors of `pid` lead (pipes and sockets by kind only).
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> leads;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string target = fs::read_symlink(it->path(), ec).string();
        // The link reads like socket:[4711], with a number that differs from run to run, so it is
        // cut down to the kind.
        if (target.rfind("socket:", 0) == 0) target = "socket";
        if (target.rfind("pipe:", 0) == 0) target = "pipe";
        leads.push_back(it->path().filename().string() + " " + target);
    }
    // The order is that of text, in which "10 ..." comes before "2 ...". Expected lists have to be
    // written that way.
    std::sort(leads.begin(), leads.end());
    return leads;
}

// ---------------------------------------------------------------- vrk-api in the session

class WaylandClipboardRoutes : public testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, but TearDown still
        // runs, possibly with both pointers null, which reset() accepts.
        if (const auto why = why_not_here()) GTEST_SKIP() << *why;
        sway_ = std::make_unique<Sway>();
        vrk::test::ApiOptions options;
        options.unprivileged = true;
        // Taken after sway is up, since the display name is known from then on.
        options.env = sway_->session();
        options.env["VRK_REG_TOKEN"] = "t0k";
        api_ = std::make_unique<ApiInstance>(options);
        ASSERT_NE(api_->port(), 0) << api_->output();
    }
    void TearDown() override {
        // vrk-api ends before its compositor, so its log and its calls are not disturbed by sway
        // going away.
        api_.reset();
        sway_.reset();
    }
    vrk::test::HttpAnswer get_clipboard() { return api_->get("/clipboard", registry_call()); }

    // Declared ahead of api_, so destruction by itself would also end vrk-api first.
    std::unique_ptr<Sway> sway_;
    std::unique_ptr<ApiInstance> api_;
};

TEST_F(WaylandClipboardRoutes, TextIsAnsweredUnchangedAndTheClipboardEmptied) {
    sway_->copy(kWord);
    EXPECT_EQ(api_->data_of(get_clipboard()), kWord);
    EXPECT_TRUE(sway_->holds_no_text());
    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError) << "the text was read once";

    // The empty text is owned by a wl-copy server that holds nothing of
    // vrk-api's (only /dev/null and its compositor connection) and ends when
    // another program takes the clipboard over.
    std::vector<pid_t> owners;
    // The predicate fills `owners` while it polls, so once the wait succeeds owners[0] is the
    // server examined below. The wait leaves time for a replaced server to end.
    ASSERT_TRUE(wait_until([&] { return (owners = owners_of_a_set_text(sway_->runtime())).size() == 1; }, 20s));
    EXPECT_EQ(descriptors_of(owners[0]),
              (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null", "3 socket"}));
    EXPECT_EQ(proc_text("/proc/" + std::to_string(owners[0]) + "/environ").find("VRK_REG_TOKEN"), std::string::npos)
        << "vrk-api's settings went to the server";
    sway_->copy(kWord);
    EXPECT_TRUE(wait_until([&] { return owners_of_a_set_text(sway_->runtime()).empty(); }, 20s));
    EXPECT_EQ(api_->data_of(get_clipboard()), kWord);

    // Text of white space alone gets the same error as an empty clipboard.
    sway_->copy(" \n ");
    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError);
    EXPECT_TRUE(sway_->holds_no_text()) << "a blank clipboard is emptied too";
    // Searched without the trailing space of kWord, so a trimmed copy in the log would be found
    // too.
    EXPECT_EQ(api_->output().find("façade"), std::string::npos) << "the text reached the log";
}

// GET /clipboard on the Wayland clipboard, through the clipboard cases.
struct WaylandDriver {
    const Sway& sway;
    ApiInstance& api;
    void put(const vrk::test::ClipboardCase& c) { sway.copy(c.content, c.image ? "image/png" : ""); }
    // Nullopt stands for the refusal, after checking that it is exactly the clipboard error.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    std::optional<std::string> answer() {
        const auto answered = api.get("/clipboard", registry_call());
        if (answered.status != 200) {
            EXPECT_EQ(ApiInstance::error_of(answered), kClipboardError);
            return std::nullopt;
        }
        return api.data_of(answered).get<std::string>();
    }
    // An image has to be asked for by its type. A failing wl-paste gives "", the same as the empty
    // text, so the two are not told apart here.
    std::string held(const vrk::test::ClipboardCase& c) {
        std::vector<std::string> argv{"wl-paste", "--no-newline"};
        if (c.image) argv.insert(argv.end(), {"--type", "image/png"});
        const Ran pasted = sway.run(argv);
        return pasted.code == 0 ? pasted.output : std::string();
    }
};

TEST_F(WaylandClipboardRoutes, TheClipboardCases) {
    WaylandDriver driver{*sway_, *api_};
    vrk::test::run_clipboard_cases(driver);
}

TEST_F(WaylandClipboardRoutes, AnImageIsNoTextAndStaysThere) {
    sway_->copy(kImage, "image/png");
    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError);
    // Had vrk-api put the empty text there, a text type would be listed in place of image/png.
    EXPECT_EQ(sway_->run({"wl-paste", "--list-types"}).output, "image/png\n");
    EXPECT_EQ(sway_->run({"wl-paste", "--type", "image/png"}).output, kImage);
}

TEST_F(WaylandClipboardRoutes, AStoppedOwnerIsAnErrorAndTheNextRequestIsServed) {
    const pid_t owner = sway_->own("held back");
    // own() returns before wl-copy has necessarily taken the clipboard, so the test waits until a
    // type is offered. Stopped any earlier, the owner might not hold the clipboard at all.
    ASSERT_TRUE(wait_until([&] { return sway_->run({"wl-paste", "--list-types"}).code == 0; }, 20s));
    // The compositor still lists the stopped owner's offer, but nobody writes the text, so a paste
    // waits until vrk-api gives up on it.
    ASSERT_EQ(::kill(owner, SIGSTOP), 0);

    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError);
    EXPECT_TRUE(wait_until([&] { return children_named(api_->process().pid(), "wl-paste") == 0; }, 5s))
        << "the paste that waited on the owner is still there";
    EXPECT_EQ(api_->process().zombie_children(), 0);

    sway_->copy(kWord);  // takes the clipboard over from the stopped owner
    EXPECT_EQ(api_->data_of(get_clipboard()), kWord);
    ::kill(owner, SIGKILL);
    ::kill(owner, SIGCONT);
    // The owner is the test's own child, so it is collected here. SIGKILL ends it although it is
    // stopped.
    int status = 0;
    ::waitpid(owner, &status, 0);
}

TEST_F(WaylandClipboardRoutes, ACompositorThatWentAwayIsAnErrorAndIsReachedAgainWhenBack) {
    const std::string display = sway_->display();
    sway_->stop();
    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError);

    sway_->start();
    // The running vrk-api keeps the WAYLAND_DISPLAY it was started with, so the rest means
    // something only if the name is the same.
    ASSERT_EQ(sway_->display(), display) << "sway came back on another socket";
    sway_->copy(kWord);
    EXPECT_EQ(api_->data_of(get_clipboard()), kWord);
    EXPECT_TRUE(sway_->holds_no_text());
}

TEST_F(WaylandClipboardRoutes, AStoppedCompositorIsAnErrorAndVrkApiGoesOnServing) {
    sway_->copy(kWord);
    sway_->pause();
    EXPECT_EQ(ApiInstance::error_of(get_clipboard()), kClipboardError);
    // Asked while sway is still stopped: a hanging clipboard must not block other routes.
    EXPECT_EQ(api_->get("/alive", {.marker = false}).body, "true");
    EXPECT_TRUE(wait_until([&] { return children_named(api_->process().pid(), "wl-paste") == 0; }, 5s));
    sway_->resume();
    EXPECT_EQ(api_->data_of(get_clipboard()), kWord) << "the clipboard was left as it was";
}

// A wl-paste and a wl-copy in a folder every account may write, first on
// vrk-api's PATH: they are never run, the programs of a folder only root can
// change are.
TEST(WaylandClipboardPrograms, APlantedProgramOnPathIsNeverRun) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    Sway sway;
    const TempDir planted_root(vrk::test::unprivileged_root());
    const fs::path planted = planted_root.path() / "open";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::all);
    for (const char* program : {"wl-paste", "wl-copy"}) {
        const fs::path file = planted / program;
        // The script leaves a mark and then runs the real program. The route would work even if it
        // were used, so the file `ran` is what gives it away.
        vrk::test::write_text(file, std::string("#!/bin/sh\necho ran >> ") + (planted / "ran").string() +
                                        "\nexec /usr/bin/" + program + " \"$@\"\n");
        fs::permissions(file, fs::perms::all);
    }
    sway.copy(kWord);

    vrk::test::ApiOptions options;
    options.unprivileged = true;
    options.env = sway.session();
    options.env["VRK_REG_TOKEN"] = "t0k";
    // The planted folder comes first, so a plain search along PATH would pick its programs.
    options.env["PATH"] = planted.string() + ":/usr/local/bin:/usr/bin:/bin";
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_EQ(api.data_of(api.get("/clipboard", registry_call())), kWord) << api.output();
    // Reading the text needs wl-paste and emptying the clipboard needs wl-copy, so together these
    // checks cover both planted names.
    EXPECT_TRUE(sway.holds_no_text());
    EXPECT_FALSE(fs::exists(planted / "ran")) << "a program another account could have put there was run";
}

// ---------------------------------------------------------------- the factory

// Sets a variable for one test.
class Variable {
public:
    // A null value unsets the variable. The name is kept as a pointer, so it has to outlive the
    // object, as the literals used here do.
    Variable(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Variable() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Nullopt means the variable was not set, which differs from set but empty. Nested objects
    // restore in reverse order, so an inner one brings back the outer one's value.
    std::optional<std::string> was_;
};

// Runs `checks` in a child of the test that has become the unprivileged
// account (the clipboard serves only a compositor of its own account); the
// test fails when any of the child's checks failed (they are printed above).
template <class F>
void as_unprivileged(F checks) {
    // The child works on a copy of the test's objects. It leaves through _exit, so their
    // destructors do not run there; Sway's would otherwise stop the compositor while the test
    // still uses it.
    const pid_t child = ::fork();
    if (child == 0) {
        // The groups and the group id change while the process still has the right to do so, and
        // the user id last.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0)
            ::_exit(3);
        // A failed ASSERT inside `checks` leaves just that function. HasFailure then turns it into
        // the exit code, which is how the parent learns of it.
        checks();
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a check as the unprivileged account failed";
}

// A listening socket that takes connections and never answers.
class SilentSocket {
public:
    explicit SilentSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path and its ending null byte have to fit into sun_path; a longer path would be cut
        // off.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Nothing calls accept. The kernel completes connections up to the backlog by itself, so a
        // client is connected and then hears nothing.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + path.string());
    }
    ~SilentSocket() { ::close(fd_); }

private:
    int fd_;
};

TEST(WaylandClipboardFactory, IsThereOnlyForACompositorOfTheAccountOfferingDataControl) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    Sway sway;
    const Variable runtime("XDG_RUNTIME_DIR", sway.runtime().c_str());
    {
        // The test process is not the account sway runs as, so the factory refuses a compositor
        // that works.
        const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
        EXPECT_EQ(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr) << "the compositor of another account";
    }
    as_unprivileged([&] {
        {
            const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
            EXPECT_NE(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr);
        }
        {
            // An absolute path names the socket directly, without the runtime folder.
            const Variable display("WAYLAND_DISPLAY", (sway.runtime() / sway.display()).c_str());
            EXPECT_NE(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr) << "a display named by its path";
        }
        // The cases are unset, empty, and a name with no socket behind it. The cast makes the null
        // one a const char* like the others, so the braced list has one element type.
        for (const char* display : {static_cast<const char*>(nullptr), "", "wayland-77"}) {
            SCOPED_TRACE(display ? display : "<unset>");
            const Variable set("WAYLAND_DISPLAY", display);
            EXPECT_EQ(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr);
        }
        {
            const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
            const Variable no_runtime("XDG_RUNTIME_DIR", nullptr);
            EXPECT_EQ(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr) << "a name and no runtime folder";
        }
        {
            const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
            const Variable path("PATH", "/nonexistent");
            EXPECT_EQ(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr) << "wl-clipboard is not on PATH";
        }
        {
            // Taken without waiting for it, and asked again at each use.
            const SilentSocket silent(sway.runtime() / "silent");
            const Variable display("WAYLAND_DISPLAY", "silent");
            // Called without kVerdict on purpose: with its default wait the factory hands back a
            // clipboard although the display has not answered, and the failure shows in the calls
            // below.
            const auto clipboard = vrk::sys::wayland_clipboard_from_environment();
            ASSERT_NE(clipboard, nullptr) << "a display that does not answer at once";
            EXPECT_EQ(clipboard->read_text(), std::nullopt);
            EXPECT_FALSE(clipboard->set_text(""));
        }
    });
}

// A data-control manager in name only: a global that answers nothing.
const wl_interface kNamedDataControl = {"zwlr_data_control_manager_v1", 2, 0, nullptr, 0, nullptr};

// A compositor that offers a seat and, when told, a data-control manager (in
// name only), run on a thread of its own: some desktops offer no data-control.
class SmallCompositor {
public:
    // The socket is created in XDG_RUNTIME_DIR, so that variable has to be set before the object
    // is built.
    SmallCompositor(const char* name, bool data_control) : display_(wl_display_create()) {
        if (display_ == nullptr || wl_display_add_socket(display_, name) != 0)
            throw std::runtime_error("cannot serve the display");
        wl_global_create(display_, &wl_seat_interface, 7, nullptr, [](wl_client* client, void*, uint32_t version,
                                                                      uint32_t id) {
            // Binding a global has to create the object for the id the client chose. No request
            // handlers are set.
            wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        });
        if (data_control)
            wl_global_create(display_, &kNamedDataControl, 2, nullptr,
                             [](wl_client* client, void*, uint32_t version, uint32_t id) {
                                 wl_resource_create(client, &kNamedDataControl, static_cast<int>(version), id);
                             });
        // The globals are in place before the thread starts, so the first client sees them all.
        // From here the display belongs to this thread until it is joined, since libwayland's
        // server side is not made for use from several threads at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                // The 50 millisecond limit is what lets the loop notice stop_ when no client sends
                // anything.
                wl_event_loop_dispatch(wl_display_get_event_loop(display_), 50);
                // Events are buffered per client, so without the flush a client would wait for
                // globals that were never sent.
                wl_display_flush_clients(display_);
            }
        });
    }
    ~SmallCompositor() {
        // The flag ends the loop, the join waits for it, and then the display can be destroyed
        // with nobody using it.
        stop_ = true;
        thread_.join();
        wl_display_destroy(display_);
    }

private:
    wl_display* display_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WaylandClipboardFactory, IsNotThereForACompositorWithoutDataControl) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    const TempDir runtime(vrk::test::unprivileged_root());
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ASSERT_EQ(::chown(runtime.path().c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    // Both variables are set before the fork, so the child's compositor and the factory read the
    // same values.
    const Variable folder("XDG_RUNTIME_DIR", runtime.path().c_str());
    const Variable display("WAYLAND_DISPLAY", "seat-only");
    as_unprivileged([&] {
        {
            // Built inside the child, because a fork carries over just the calling thread and
            // because the socket then belongs to the unprivileged account.
            const SmallCompositor compositor("seat-only", false);
            EXPECT_EQ(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr);
        }
        // The counterpart shows that the refusal above came from the missing global and not from
        // the small compositor itself. The inner scope ended first, which frees the name for this
        // one.
        const SmallCompositor compositor("seat-only", true);
        EXPECT_NE(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr) << "the same with data-control";
    });
}

TEST(WaylandClipboardFactory, RootsCompositorCountsAsTheAccountsOwn) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    const TempDir runtime(vrk::test::unprivileged_root());
    fs::permissions(runtime.path(), fs::perms::owner_all);
    ASSERT_EQ(::chown(runtime.path().c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    const Variable folder("XDG_RUNTIME_DIR", runtime.path().c_str());
    const Variable display("WAYLAND_DISPLAY", "roots");
    // Built before the fork, unlike in the test above: its thread stays in the parent and keeps
    // serving as root while the child connects.
    const SmallCompositor compositor("roots", true);  // served by this test, as root
    ASSERT_EQ(::geteuid(), 0u);
    // Connecting to a Unix socket needs write permission on its file, which root created.
    fs::permissions(runtime.path() / "roots", fs::perms::all);
    as_unprivileged([&] { EXPECT_NE(vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict), nullptr); });
}

TEST(WaylandClipboardBackend, AStoppedCompositorFailsTheCallAndLeavesNoChild) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    Sway sway;
    const Variable runtime("XDG_RUNTIME_DIR", sway.runtime().c_str());
    const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
    as_unprivileged([&] {
        const auto clipboard = vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict);
        ASSERT_NE(clipboard, nullptr);
        ASSERT_TRUE(clipboard->set_text(kWord));
        EXPECT_EQ(clipboard->read_text(), kWord);

        // The child's copy of `sway` holds the same pid, and the child may signal it because both
        // run as the same account.
        sway.pause();
        EXPECT_EQ(clipboard->read_text(), std::nullopt);
        EXPECT_FALSE(clipboard->set_text(""));
        EXPECT_EQ(children_named(::getpid(), "wl-paste"), 0);
        // The server owning kWord is still at work, as the read after resume() shows, so this also
        // requires that it is not a direct child of the caller.
        EXPECT_EQ(children_named(::getpid(), "wl-copy"), 0);
        sway.resume();
        // The set_text that failed during the pause must not take effect afterwards, so the old
        // text is expected.
        EXPECT_EQ(clipboard->read_text(), kWord);
        ASSERT_TRUE(clipboard->set_text(""));
        // At this level the empty text is a value of its own, apart from the nullopt of a failure.
        // The route reports an error for both.
        EXPECT_EQ(clipboard->read_text(), "");
    });
}

TEST(WaylandClipboardBackend, ATextUpToTheMostIsReadWholeAndALongerOneIsLeftAlone) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    Sway sway;
    const Variable runtime("XDG_RUNTIME_DIR", sway.runtime().c_str());
    const Variable display("WAYLAND_DISPLAY", sway.display().c_str());
    as_unprivileged([&] {
        const auto clipboard = vrk::sys::wayland_clipboard_from_environment(nullptr, kVerdict);
        ASSERT_NE(clipboard, nullptr);
        // The differing first and last letters reveal a text that lost a piece at either end.
        std::string most(vrk::sys::kClipboardMostText, 'b');
        most.front() = 'a';
        most.back() = 'z';
        ASSERT_TRUE(clipboard->set_text(most));  // far more than a pipe holds at once
        EXPECT_EQ(clipboard->read_text(), most);
        // One byte over the limit. Setting has no such limit here, but reading answers nullopt and
        // not a shortened text.
        ASSERT_TRUE(clipboard->set_text(most + "!"));
        EXPECT_EQ(clipboard->read_text(), std::nullopt);
        EXPECT_EQ(sway.run({"wl-paste", "--no-newline"}).output, most + "!") << "the longer text is still there";
    });
}

// What vrk-api's start-up does with a session it cannot use: one WARN saying
// why, and the start-up line names the refusal; a compositor that takes the
// connection and never answers does not hold the start-up.
TEST(WaylandClipboardStartUp, ARefusedOrSilentCompositorIsNamedAndDoesNotHoldTheStart) {
    if (const auto why = why_not_here()) GTEST_SKIP() << *why;
    Sway sway;
    {
        SCOPED_TRACE("another account's compositor");
        vrk::test::ApiOptions options;  // vrk-api as root, the compositor the unprivileged account's
        // No token is added, because this part looks at the log and makes no registry call.
        options.env = sway.session();
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0) << api.output();
        const std::string out = api.output();
        EXPECT_NE(out.find("WARN"), std::string::npos) << out;
        EXPECT_NE(out.find("clipboard call failed: the compositor is served by another account: not used"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("no desktop clipboard: the Wayland session WAYLAND_DISPLAY names was refused (the "
                           "compositor is served by another account: not used) and DISPLAY is not set"),
                  std::string::npos)
            << out;
        // A refused session must not be reported as if none had been named.
        EXPECT_EQ(out.find("the environment names no desktop session"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("a socket that takes the connection and never answers");
        const SilentSocket silent(sway.runtime() / "silent");
        // The test creates this socket under its own account, so vrk-api's account needs the
        // permission to connect. Sway serves here just for its runtime folder.
        fs::permissions(sway.runtime() / "silent", fs::perms::all);
        vrk::test::ApiOptions options;
        options.unprivileged = true;
        options.env = {{"WAYLAND_DISPLAY", "silent"}, {"XDG_RUNTIME_DIR", sway.runtime().string()},
                       {"VRK_REG_TOKEN", "t0k"}};
        ApiInstance api(options);
        // It serves while the socket it asked has still said nothing.
        ASSERT_NE(api.port(), 0) << api.output();
        EXPECT_EQ(api.get("/alive", {.marker = false}).body, "true");
        EXPECT_NE(api.output().find("clipboard call failed: the compositor did not answer at start-up"),
                  std::string::npos)
            << api.output();
        // The silence at start-up is not a final verdict: the request asks the compositor again,
        // fails in its own time and logs a message different from the start-up one.
        EXPECT_EQ(ApiInstance::error_of(api.get("/clipboard", registry_call())), kClipboardError);
        EXPECT_TRUE(api.logged("clipboard call failed: the compositor did not answer in time")) << api.output();
    }
}

}  // namespace
