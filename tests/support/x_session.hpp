// A real X session for the clipboard tests: Xvfb on a display it picks
// itself (-displayfd, so sessions started side by side never race for a
// number), guarded by a cookie of its own in the test's folder, and xclip as
// the other program on its clipboard.
//
//     XSession x(folder.path());
//     ApiOptions o; o.env = x.env();              // DISPLAY and XAUTHORITY
//     const pid_t owner = x.put("word");          // xclip owns CLIPBOARD
//     EXPECT_EQ(x.get(), "word");                 // xclip -o
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <algorithm>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

// Whether `program` is found on PATH, as the session starts it.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && ::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return false;
}

// Why these tests cannot run here; nothing when they can.
inline std::optional<std::string> why_no_x_session() {
    for (const char* program : {"Xvfb", "xclip", "xauth"})
        if (!on_path(program)) return std::string(program) + " is not on PATH (scripts/setup installs it)";
    return std::nullopt;
}

class XSession {
public:
    // `account`: the uid given the authority file (the account whose
    // programs use the session); root keeps it otherwise. `server_account`:
    // the uid the X server runs as (root by default; another one needs a
    // folder that account can enter). `tcp`: the server also listens on TCP
    // port 6000 + its display number.
    explicit XSession(const std::filesystem::path& folder, uid_t account = 0, uid_t server_account = 0,
                      bool tcp = false)
        : folder_(folder), account_(account), server_account_(server_account), tcp_(tcp), cookie_(random_cookie()) {
        // The server takes every cookie of its file, whatever display it names.
        run_program({"xauth", "-f", server_authority().string(), "add", ":0", "MIT-MAGIC-COOKIE-1", cookie_});
        if (server_account_ != 0 && ::chown(server_authority().c_str(), server_account_, server_account_) != 0)
            ADD_FAILURE() << "cannot give " << server_authority();
        start(-1);
    }
    ~XSession() {
        for (const pid_t owner : owners_) finish(owner, SIGKILL);
        stop();
        release_number();
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool running() const { return server_ > 0; }
    pid_t server_pid() const { return server_; }
    std::string display() const { return ":" + std::to_string(number_); }
    std::filesystem::path authority() const { return folder_ / "client.xauth"; }
    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", display()}, {"XAUTHORITY", authority().string()}};
    }

    // Ends the X server (and with it every program of the session).
    void stop() {
        if (server_ > 0) finish(server_, SIGTERM);
        server_ = -1;
    }
    // Ends the X server as stop() does, but holds on to its display number
    // until restart(): its abstract socket name stays bound, not listening,
    // so nothing connects there and an X server looking for a free number
    // (another test's) passes this one over.
    void stop_for_restart() {
        stop();
        hold_number();
    }
    // The X server again, on the same display.
    bool restart() {
        stop();
        for (int attempt = 0; attempt < 50 && !running(); ++attempt) {
            release_number();
            start(number_);
            if (!running()) {
                hold_number();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        release_number();
        return running();
    }

    // xclip puts `content` on CLIPBOARD (as `target`, else as text) and
    // serves it in the foreground; answers its pid once the clipboard has
    // an owner, -1 when it never does.
    //
    // A probe that is cut off mid-request makes the owner's reply fail, and
    // xclip ends on that X error: probes get a bound no loaded machine comes
    // near, and an owner that ended all the same is started again.
    pid_t put(const std::string& content, const std::string& target = {}) {
        const auto file = folder_ / ("put-" + std::to_string(owners_.size()));
        write_text(file, content);
        std::vector<std::string> argv{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()};
        if (!target.empty()) argv.insert(argv.end(), {"-t", target});
        pid_t owner = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (owner >= 0 && ::waitpid(owner, &status, WNOHANG) == owner) {
                std::erase(owners_, owner);  // collected: its pid is no longer ours
                owner = -1;
            }
            if (owner < 0) {
                owner = spawn(argv, folder_ / "xclip.out");
                owners_.push_back(owner);
            }
            const auto targets = get("TARGETS", std::chrono::seconds(30));
            if (targets && targets->find(target.empty() ? "UTF8_STRING" : target) != std::string::npos) return owner;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // What `xclip -o` finds on CLIPBOARD as `target`; nothing when it fails
    // (no owner, or the target refused). Bounded: an xclip that hangs is ended.
    std::optional<std::string> get(const std::string& target = "UTF8_STRING",
                                   std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto out = folder_ / "get.out";
        const pid_t reader = spawn({"xclip", "-o", "-selection", "clipboard", "-t", target}, out);
        const int code = finish_within(reader, bound);
        if (code != 0) return std::nullopt;
        return read_text(out);
    }

    // Ends an owner put() started.
    void end(pid_t owner) {
        finish(owner, SIGKILL);
        std::erase(owners_, owner);
    }

    // Ends `pid` with `signal`; one that has not ended within 20 s (an X
    // server may miss a SIGTERM that comes as it starts to wait) is killed.
    static void finish(pid_t pid, int signal) {
        ::kill(pid, SIGCONT);
        ::kill(pid, signal);
        if (signal != SIGKILL && finish_within(pid, std::chrono::seconds(20)) != -2) return;
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

private:
    std::filesystem::path server_authority() const { return folder_ / "server.xauth"; }

    static std::string random_cookie() {
        unsigned char bytes[16] = {};
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        std::string hex;
        for (const unsigned char b : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return hex;
    }

    // Binds the display's abstract socket name (X servers on Linux listen
    // there beside the socket path, and take a number only where both are
    // free); the name is ours while the socket is open.
    void hold_number() {
        if (holder_ >= 0 || number_ < 0) return;
        holder_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (holder_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(holder_, reinterpret_cast<const sockaddr*>(&address), length) != 0) release_number();
    }
    void release_number() {
        if (holder_ >= 0) ::close(holder_);
        holder_ = -1;
    }

    // Starts Xvfb on `number` (-1: the first free one) and waits until it is
    // ready: it writes its display number then.
    void start(int number) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        std::vector<std::string> argv{"Xvfb"};
        if (number >= 0) argv.push_back(":" + std::to_string(number));
        argv.insert(argv.end(), {"-displayfd", std::to_string(ready[1]), "-auth", server_authority().string(),
                                 "-screen", "0", "640x480x24"});
        if (tcp_) argv.insert(argv.end(), {"-listen", "tcp"});
        else argv.insert(argv.end(), {"-nolisten", "tcp"});
        const pid_t server = spawn(argv, folder_ / "xvfb.out", ready[1], server_account_);
        ::close(ready[1]);
        std::string text;
        char c = 0;
        while (::read(ready[0], &c, 1) == 1 && c != '\n') text += c;
        ::close(ready[0]);
        if (text.empty()) {
            finish(server, SIGKILL);
            return;
        }
        server_ = server;
        number_ = std::stoi(text);
        std::filesystem::remove(authority());
        run_program({"xauth", "-f", authority().string(), "add", display(), "MIT-MAGIC-COOKIE-1", cookie_});
        if (account_ != 0 && ::chown(authority().c_str(), account_, account_) != 0)
            ADD_FAILURE() << "cannot give " << authority();
    }

    // `argv` with the session's variables, output to `out`, as `uid` (0: root);
    // `keep` stays open. The child's arguments and environment are made before
    // the fork: the test program has threads, and its child may only make calls
    // that take no lock until exec (an allocation or a setenv there can wait
    // forever on a lock another thread held at the fork).
    pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out, int keep = -1,
                uid_t uid = 0) const {
        const auto session = number_ >= 0 ? env() : std::map<std::string, std::string>{};
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!session.contains(entry.substr(0, entry.find('=')))) variables.push_back(entry);
        }
        for (const auto& [name, value] : session) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const char* out_path = out.c_str();
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            for (int i = 3; i < 1024; ++i)
                if (i != keep) ::close(i);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        return child;
    }

    // The exit code of `pid` once it ended (-1: by a signal); one that has not
    // ended within `bound` is killed (-2).
    static int finish_within(pid_t pid, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (std::chrono::steady_clock::now() > until) {
                finish(pid, SIGKILL);
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::filesystem::path folder_;
    uid_t account_;
    uid_t server_account_;
    bool tcp_;
    std::string cookie_;
    pid_t server_ = -1;
    int number_ = -1;
    int holder_ = -1;  // holds the display number between stop_for_restart() and restart()
    std::vector<pid_t> owners_;
};

}  // namespace vrk::test
