// vrk-api's clipboard in a real X session: Xvfb started by the test, xclip as
// the other program on the clipboard, the registry's GET /clipboard as the
// reader. The text comes back unchanged and the clipboard is left empty (with
// vrk-api as its owner); what holds no text, a stopped owner and an X server
// that went away are the clipboard error, never a hung worker; a server that
// comes back on the same display is reached again.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/clipboard_cases.hpp"
#include "support/fake_x_server.hpp"
#include "support/unprivileged.hpp"
#include "support/x_session.hpp"

namespace vrk::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kToken = "x11-clip-token";
const std::vector<std::pair<std::string, std::string>> kBearer = {{"Authorization", "Bearer " + kToken}};
constexpr ApiError kClipboardError{500, 109};
// What "within 1 s" may stretch to on a loaded machine; the real figure is
// measured by bench/clipboard.sh.
constexpr auto kLooseBound = std::chrono::seconds(5);

// Another account listening where display `number`'s server would: the
// path /tmp/.X11-unix/XN, the abstract name of that path and TCP
// 127.0.0.1:6000+N. It answers nothing, and tells the test of every
// connection that ended and of every read that brought bytes.
class ForeignListener {
public:
    ForeignListener(int number, uid_t uid) : path_("/tmp/.X11-unix/X" + std::to_string(number)) {
        std::filesystem::remove(path_);
        sockaddr_un named{}, abstract{};
        named.sun_family = abstract.sun_family = AF_UNIX;
        std::memcpy(named.sun_path, path_.c_str(), path_.size() + 1);
        std::memcpy(abstract.sun_path + 1, path_.c_str(), path_.size());
        const auto abstract_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path_.size());
        sockaddr_in tcp{};
        tcp.sin_family = AF_INET;
        tcp.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
        tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int ready[2], events[2];
        if (::pipe(ready) != 0 || ::pipe2(events, O_NONBLOCK) != 0) return;
        // The child makes system calls only: the test program has threads.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(events[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            const struct {
                const sockaddr* address;
                socklen_t length;
                int family;
            } places[] = {{reinterpret_cast<const sockaddr*>(&named), sizeof named, AF_UNIX},
                          {reinterpret_cast<const sockaddr*>(&abstract), abstract_length, AF_UNIX},
                          {reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp, AF_INET}};
            pollfd fds[32];
            int count = 0;
            char bound = 0;
            for (int i = 0; i < 3; ++i) {
                const int fd = ::socket(places[i].family, SOCK_STREAM, 0);
                const int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                if (::bind(fd, places[i].address, places[i].length) == 0 && ::listen(fd, 8) == 0) {
                    bound = static_cast<char>(bound | (1 << i));
                    fds[count++] = {fd, POLLIN, 0};
                } else {
                    ::close(fd);
                }
            }
            const int listeners = count;
            [[maybe_unused]] auto n = ::write(ready[1], &bound, 1);
            ::close(ready[1]);
            char buffer[4096];
            for (;;) {
                if (::poll(fds, static_cast<nfds_t>(count), -1) <= 0) continue;
                for (int i = 0; i < count; ++i) {
                    if (fds[i].revents == 0) continue;
                    if (i < listeners) {
                        const int c = ::accept(fds[i].fd, nullptr, nullptr);
                        if (c >= 0 && count < 32) fds[count++] = {c, POLLIN, 0};
                        else if (c >= 0) ::close(c);
                        continue;
                    }
                    const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
                    n = ::write(events[1], got > 0 ? "d" : "c", 1);
                    if (got <= 0) {
                        ::close(fds[i].fd);
                        fds[i--] = fds[--count];
                    }
                }
            }
        }
        ::close(ready[1]);
        ::close(events[1]);
        events_ = events[0];
        char bound = 0;
        if (::read(ready[0], &bound, 1) == 1) bound_ = bound;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) XSession::finish(pid_, SIGKILL);
        if (events_ >= 0) ::close(events_);
        std::filesystem::remove(path_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // Listening at all three places.
    bool listening() const { return bound_ == 7; }
    // Connections that ended, and reads that brought bytes, so far.
    int ended() {
        take();
        return ended_;
    }
    int bytes_read() {
        take();
        return reads_;
    }

private:
    void take() {
        char got[256];
        for (;;) {
            const auto n = ::read(events_, got, sizeof got);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) ++(got[i] == 'd' ? reads_ : ended_);
        }
    }

    std::string path_;
    pid_t pid_ = -1;
    int events_ = -1;
    int bound_ = 0;
    int ended_ = 0;
    int reads_ = 0;
};

class X11Clipboard : public testing::Test {
protected:
    void SetUp() override {
        if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
        x_ = std::make_unique<XSession>(folder_.path());
        ASSERT_TRUE(x_->running()) << read_text(folder_.path() / "xvfb.out");
        ApiOptions options;
        options.env = x_->env();
        options.env["VRK_REG_TOKEN"] = kToken;
        api_ = std::make_unique<ApiInstance>(options);
        ASSERT_NE(api_->port(), 0) << api_->output();
    }
    void TearDown() override {
        api_.reset();
        x_.reset();
    }

    HttpAnswer clipboard() { return http_request("GET", api_->url("/clipboard"), kBearer); }
    // The text /clipboard answers; the test fails on any other answer.
    std::string clipboard_text() {
        const auto data = api_->data_of(clipboard());
        return data.is_string() ? data.get<std::string>() : "<no text: " + data.dump() + ">";
    }

    TempDir folder_;
    std::unique_ptr<XSession> x_;
    std::unique_ptr<ApiInstance> api_;
};

TEST_F(X11Clipboard, TheTextIsAnsweredUnchangedAndTheClipboardLeftEmpty) {
    EXPECT_TRUE(api_->logged("the clipboard is the X11 session's display=\"" + x_->display() + "\""))
        << api_->output();
    const std::string word = "café ";
    ASSERT_GT(x_->put(word), 0);
    EXPECT_EQ(clipboard_text(), word);
    // vrk-api owns the clipboard now and serves it empty.
    EXPECT_EQ(x_->get(), "");
    EXPECT_NE(x_->get("TARGETS")->find("UTF8_STRING"), std::string::npos);
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
    // Another program takes it again: its text is read.
    ASSERT_GT(x_->put("  second word\n"), 0);
    EXPECT_EQ(clipboard_text(), "  second word\n");
    EXPECT_EQ(x_->get(), "");
    EXPECT_EQ(api_->output().find("café"), std::string::npos) << "the clipboard's text was logged";
}

// The clipboard cases every backend runs, with xclip as the other program.
struct X11Driver {
    XSession& x;
    ApiInstance& api;
    void put(const vrk::test::ClipboardCase& c) { ASSERT_GT(x.put(c.content, c.image ? "image/png" : ""), 0); }
    std::optional<std::string> answer() {
        const auto answered = http_request("GET", api.url("/clipboard"), kBearer);
        if (answered.status != 200) {
            EXPECT_EQ(ApiInstance::error_of(answered), kClipboardError);
            return std::nullopt;
        }
        return api.data_of(answered).get<std::string>();
    }
    std::string held(const vrk::test::ClipboardCase& c) {
        return x.get(c.image ? "image/png" : "UTF8_STRING").value_or("");
    }
};

TEST_F(X11Clipboard, TheClipboardCases) {
    X11Driver driver{*x_, *api_};
    vrk::test::run_clipboard_cases(driver);
}

TEST_F(X11Clipboard, WhiteSpaceIsNoTextButIsEmptied) {
    ASSERT_GT(x_->put(" \n\t"), 0);
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
    EXPECT_EQ(x_->get(), "");
}

TEST_F(X11Clipboard, AClipboardWithoutTextIsTheErrorAndStaysAsItWas) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\x01');
    ASSERT_GT(x_->put(png, "image/png"), 0);
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
    EXPECT_EQ(x_->get("image/png"), png);
    // No owner at all: the same.
    x_->end(x_->put("gone"));
    ASSERT_TRUE(wait_until([&] { return !x_->get("TARGETS"); }));
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
}

TEST_F(X11Clipboard, ALargeTextComesInPiecesUpToTheBound) {
    // xclip sends a text larger than its largest request incrementally (INCR).
    const std::string large = std::string(3u << 20, 'x') + "é end";
    ASSERT_GT(x_->put(large), 0);
    EXPECT_TRUE(clipboard_text() == large);  // not printed: megabytes
    EXPECT_EQ(x_->get(), "");
    // Beyond vrk-api's bound (4 MiB): not read, and left to its owner, which
    // finishes the transfer and keeps serving (xclip ends when it loses the
    // clipboard or meets an error), read after read.
    const std::string larger(5u << 20, 'y');
    const pid_t owner = x_->put(larger);
    ASSERT_GT(owner, 0);
    for (int read = 0; read < 3; ++read) {
        SCOPED_TRACE(read);
        EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
        EXPECT_TRUE(x_->get() == larger) << "the owner's text did not stay";
        int status = 0;
        EXPECT_EQ(::waitpid(owner, &status, WNOHANG), 0) << "the owner lost the clipboard";
    }
    // The connection that drained it serves the next owner's text.
    ASSERT_GT(x_->put("after the large one"), 0);
    EXPECT_EQ(clipboard_text(), "after the large one");
}

TEST_F(X11Clipboard, AStoppedOwnerIsTheErrorWithinTheBoundAndNoWorkerWaits) {
    const pid_t owner = x_->put("never handed over");
    ASSERT_GT(owner, 0);
    ASSERT_EQ(::kill(owner, SIGSTOP), 0);
    const auto started = Clock::now();
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
    EXPECT_LT(Clock::now() - started, kLooseBound);
    // Several at once (more than vrk-api's two workers) while other requests
    // are served.
    std::vector<std::future<HttpAnswer>> pending;
    for (int i = 0; i < 4; ++i) pending.push_back(std::async(std::launch::async, [&] { return clipboard(); }));
    EXPECT_EQ(http_request("GET", api_->url("/alive")).status, 200);
    for (auto& answer : pending) EXPECT_EQ(ApiInstance::error_of(answer.get()), kClipboardError);
    EXPECT_LT(Clock::now() - started, 3 * kLooseBound);
    // The stopped owner's text was never taken; another owner's is.
    x_->end(owner);
    ASSERT_GT(x_->put("served again"), 0);
    EXPECT_EQ(clipboard_text(), "served again");
}

TEST_F(X11Clipboard, AnXServerThatComesBackIsReachedAgain) {
    ASSERT_GT(x_->put("first"), 0);
    EXPECT_EQ(clipboard_text(), "first");  // vrk-api is connected, and owns the clipboard
    x_->stop_for_restart();
    const auto started = Clock::now();
    EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
    EXPECT_LT(Clock::now() - started, kLooseBound);
    EXPECT_EQ(http_request("GET", api_->url("/alive")).status, 200);
    ASSERT_TRUE(x_->restart()) << read_text(folder_.path() / "xvfb.out");
    ASSERT_GT(x_->put("after the restart"), 0);
    EXPECT_EQ(clipboard_text(), "after the restart");
    EXPECT_EQ(x_->get(), "");
}

TEST_F(X11Clipboard, AHungXServerIsTheErrorWithinTheBoundAndIsReachedWhenItAnswers) {
    ASSERT_GT(x_->put("before"), 0);
    EXPECT_EQ(clipboard_text(), "before");
    ASSERT_EQ(::kill(x_->server_pid(), SIGSTOP), 0);
    // The first call finds the connection hung and drops it; the next ones
    // find the X thread caught in connecting again.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto started = Clock::now();
        EXPECT_EQ(ApiInstance::error_of(clipboard()), kClipboardError);
        EXPECT_LT(Clock::now() - started, kLooseBound);
    }
    EXPECT_EQ(http_request("GET", api_->url("/alive")).status, 200);
    ASSERT_EQ(::kill(x_->server_pid(), SIGCONT), 0);
    ASSERT_GT(x_->put("after"), 0);
    HttpAnswer answer;
    EXPECT_TRUE(wait_until([&] {
        answer = clipboard();
        return answer.status == 200;
    })) << api_->output();
    EXPECT_EQ(api_->data_of(answer), "after");
    EXPECT_EQ(x_->get(), "");
}

TEST(X11ClipboardChoice, WithoutADesktopSessionThereIsNoClipboard) {
    ApiOptions options;
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"VRK_REG_TOKEN", kToken}};
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_TRUE(api.logged("no desktop clipboard: the environment names no desktop session")) << api.output();
    EXPECT_EQ(ApiInstance::error_of(http_request("GET", api.url("/clipboard"), kBearer)), kClipboardError);
}

// A display number is anyone's once the user's session has ended: vrk-api
// reads no clipboard of an X server another account runs.
TEST(X11ClipboardChoice, AnXServerOfAnotherAccountIsNotUsed) {
    if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an X server as another account";
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    const TempDir folder(unprivileged_root());
    XSession x(folder.path(), 0, kUnprivilegedUid);
    ASSERT_TRUE(x.running()) << read_text(folder.path() / "xvfb.out");
    ASSERT_GT(x.put("another account's text"), 0);
    ApiOptions options;
    options.env = x.env();
    options.env["VRK_REG_TOKEN"] = kToken;
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_EQ(ApiInstance::error_of(http_request("GET", api.url("/clipboard"), kBearer)), kClipboardError);
    EXPECT_TRUE(api.logged("the clipboard's X display is served by another account")) << api.output();
    EXPECT_EQ(x.get(), "another account's text");
}

TEST(X11ClipboardChoice, ADisplayThatIsNotThereIsTheErrorAndTheFileWinsWhenSet) {
    if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
    TempDir folder;
    const auto file = folder.path() / "clipboard";
    write_text(file, "from the file");
    // No server on display 4093 (the file is checked, not the display).
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file);
        ApiOptions options;
        options.env = {{"DISPLAY", ":4093"}, {"XAUTHORITY", (folder.path() / "none").string()}, {"VRK_REG_TOKEN", kToken}};
        if (with_file) options.env["VRK_CLIPBOARD_FILE"] = file.string();
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0) << api.output();
        const auto answer = http_request("GET", api.url("/clipboard"), kBearer);
        if (with_file) {
            EXPECT_EQ(api.data_of(answer), "from the file");
            EXPECT_TRUE(api.logged("the clipboard is the file VRK_CLIPBOARD_FILE names")) << api.output();
        } else {
            EXPECT_EQ(ApiInstance::error_of(answer), kClipboardError);
            EXPECT_TRUE(api.logged("the clipboard's X display cannot be reached")) << api.output();
        }
    }
}

// Once the user's X server on :N has ended, the number is anyone's: another
// account listening at its path, its abstract name and its TCP port hears
// nothing from vrk-api (not even the connection set-up with the cookie).
// `:N` is the Unix socket alone; `127.0.0.1:N` is TCP, judged by the owner of
// the socket the kernel holds at the other end.
TEST(X11ClipboardChoice, AnotherAccountOnTheNumberOfAnEndedDisplayHearsNothing) {
    if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
    TempDir folder;
    XSession x(folder.path());
    ASSERT_TRUE(x.running()) << read_text(folder.path() / "xvfb.out");
    const int number = std::stoi(x.display().substr(1));
    const auto authority = x.authority();
    x.stop();
    ForeignListener other(number, kUnprivilegedUid);
    ASSERT_TRUE(other.listening()) << "display " << number << ": its path, abstract name or TCP port is taken";
    struct Case {
        std::string display;
        int connections;  // where vrk-api looks, each judged and closed
    };
    for (const Case& c : {Case{":" + std::to_string(number), 2}, Case{"127.0.0.1:" + std::to_string(number), 1}}) {
        SCOPED_TRACE(c.display);
        const int ended_before = other.ended();
        ApiOptions options;
        options.env = {{"DISPLAY", c.display}, {"XAUTHORITY", authority.string()}, {"VRK_REG_TOKEN", kToken}};
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0) << api.output();
        EXPECT_EQ(ApiInstance::error_of(http_request("GET", api.url("/clipboard"), kBearer)), kClipboardError);
        EXPECT_TRUE(wait_until([&] { return other.ended() - ended_before >= c.connections || other.bytes_read() > 0; }));
        EXPECT_EQ(other.bytes_read(), 0) << "vrk-api spoke to another account's listener";
        EXPECT_TRUE(api.logged("the clipboard's X display is served by another account: not used")) << api.output();
        EXPECT_EQ(http_request("GET", api.url("/alive")).status, 200);
    }
}

// A display over TCP (an ssh-forwarded one is "localhost:10") is read when
// the user's own server serves it, and refused when another account's does.
TEST(X11ClipboardChoice, ATcpDisplayIsReadFromTheUsersOwnServerOnly) {
    if (const auto why = why_no_x_session()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an X server as another account";
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    for (const uid_t server_account : {uid_t{0}, kUnprivilegedUid}) {
        SCOPED_TRACE(server_account);
        const TempDir folder(unprivileged_root());
        XSession x(folder.path(), 0, server_account, true);
        ASSERT_TRUE(x.running()) << read_text(folder.path() / "xvfb.out");
        ASSERT_GT(x.put("over tcp"), 0);
        ApiOptions options;
        options.env = {{"DISPLAY", "localhost" + x.display()},
                       {"XAUTHORITY", x.authority().string()},
                       {"VRK_REG_TOKEN", kToken}};
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0) << api.output();
        const auto answer = http_request("GET", api.url("/clipboard"), kBearer);
        if (server_account == 0) {
            EXPECT_EQ(api.data_of(answer), "over tcp") << api.output();
            EXPECT_EQ(x.get(), "");
        } else {
            EXPECT_EQ(ApiInstance::error_of(answer), kClipboardError);
            EXPECT_TRUE(api.logged("the clipboard's X display is served by another account: not used")) << api.output();
            EXPECT_EQ(x.get(), "over tcp");
        }
    }
}

// An X server of the user's own account is still outside input: a reply whose
// lengths claim more than it carries (a property, a piece of an incremental
// transfer) or a header announcing a gigabyte is the clipboard error, and
// vrk-api closes that connection and goes on serving.
TEST(X11ClipboardChoice, AReplyThatClaimsMoreThanItCarriesIsTheErrorAndVrkApiLives) {
    using Lie = FakeXServer::Lie;
    for (const Lie lie : {Lie::property_length, Lie::increment_length, Lie::huge_reply}) {
        SCOPED_TRACE(static_cast<int>(lie));
        FakeXServer x(lie);
        ASSERT_TRUE(x.listening());
        ApiOptions options;
        options.env = {{"DISPLAY", x.display()}, {"XAUTHORITY", "/nonexistent"}, {"VRK_REG_TOKEN", kToken}};
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0) << api.output();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(ApiInstance::error_of(http_request("GET", api.url("/clipboard"), kBearer)), kClipboardError)
                << api.output();
            EXPECT_TRUE(wait_until([&] { return x.closed() > round; })) << "the connection was kept";
        }
        EXPECT_TRUE(api.logged("the clipboard's X display sent a reply its own lengths do not fit")) << api.output();
        EXPECT_EQ(http_request("GET", api.url("/alive")).status, 200) << api.output();
    }
}

}  // namespace
}  // namespace vrk::test
