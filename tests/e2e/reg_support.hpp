// Shared by the registry's end-to-end tests: the recording registry stand-in
// (tests/doubles/registry) serving on 127.0.0.1, a closed loopback port, the
// journal reader and a listening socket of another account.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/built_paths.hpp"
#include "support/http_client.hpp"
#include "support/json_lines.hpp"
#include "support/ports.hpp"
#include "support/python_standin.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace vrk::test {

// This machine's name as instances send it: up to the first ".", lower case.
inline std::string host() {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    std::string name(buf);
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name.empty() ? "localhost" : name;
}

// The stand-in serving on 127.0.0.1 (HTTPS with the test program's pair, or
// plain HTTP); its script may be replaced while it runs.
class RegistryStandIn {
public:
    struct Options {
        bool https = true;
        std::optional<TlsPair> other{};  // the pair of {"action":"other-cert"} and "certificate":"other"
        nlohmann::json script = nlohmann::json::object();
        int port = 0;  // 0: a port the kernel picks
    };

    explicit RegistryStandIn(Options options) : child_(start(options, dir_)) {}
    RegistryStandIn(const RegistryStandIn&) = delete;
    RegistryStandIn& operator=(const RegistryStandIn&) = delete;

    // Read at each new connection.
    void set_script(const nlohmann::json& script) { write_script(dir_, script); }
    int port() const { return child_.port; }
    std::filesystem::path journal() const { return dir_.path() / "journal.jsonl"; }
    std::vector<nlohmann::json> requests() const { return read_json_lines(journal()); }

private:
    static void write_script(const TempDir& dir, const nlohmann::json& script) {
        write_text(dir.path() / "script.json.tmp", script.dump());
        std::filesystem::rename(dir.path() / "script.json.tmp", dir.path() / "script.json");
    }
    // Writes the first script, then starts the stand-in.
    static PythonChild start(const Options& options, const TempDir& dir) {
        write_script(dir, options.script);
        std::vector<std::string> args = {VRK_REGISTRY_STANDIN, "serve", "--journal", (dir.path() / "journal.jsonl").string(),
                                         "--port-file", (dir.path() / "port").string(), "--script",
                                         (dir.path() / "script.json").string()};
        if (options.port != 0) args.insert(args.end(), {"--port", std::to_string(options.port)});
        if (options.https) {
            const auto& pair = test_tls_pair();
            args.insert(args.end(), {"--cert", pair.certificate.string(), "--key", pair.key.string()});
        }
        if (options.other) {
            args.insert(args.end(),
                        {"--other-cert", options.other->certificate.string(), "--other-key", options.other->key.string()});
        }
        return start_python(std::move(args), dir.path() / "port", "registry");
    }

    TempDir dir_;
    PythonChild child_;
};

// The header names of a request the stand-in received, in their order, Host and
// Content-Length left out.
inline std::vector<std::string> header_names(const nlohmann::json& request) {
    std::vector<std::string> names;
    for (const auto& h : request["headers"]) {
        const std::string n = h[0];
        if (n != "Host" && n != "Content-Length") names.push_back(n);
    }
    return names;
}

// A socket listening at `address`:`port` (0: a port the kernel picks), held
// by a child process of `uid` until this goes. An IPv6 one is IPv6 only.
class ListenerAs {
public:
    ListenerAs(uid_t uid, const std::string& address, int port = 0) {
        int ports[2];
        int hold[2];
        if (::pipe(ports) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ports[0]);
            ::close(hold[1]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
            sockaddr_storage at{};
            socklen_t length = 0;
            int fd = -1;
            if (address.find(':') == std::string::npos) {
                auto& v4 = reinterpret_cast<sockaddr_in&>(at);
                v4.sin_family = AF_INET;
                v4.sin_port = htons(static_cast<std::uint16_t>(port));
                if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) ::_exit(4);
                length = sizeof v4;
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
            } else {
                auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(static_cast<std::uint16_t>(port));
                if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) ::_exit(4);
                length = sizeof v6;
                fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                const int only = 1;
                if (fd >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            }
            std::uint16_t bound = 0;
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), length) == 0 && ::listen(fd, 4) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
                bound = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                                      : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
            }
            if (::write(ports[1], &bound, sizeof bound) != sizeof bound) ::_exit(5);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ports[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        std::uint16_t bound = 0;
        if (::read(ports[0], &bound, sizeof bound) == sizeof bound) port_ = bound;
        ::close(ports[0]);
    }
    ~ListenerAs() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            // Another child forked meanwhile may hold the pipe's end open too.
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ListenerAs(const ListenerAs&) = delete;
    ListenerAs& operator=(const ListenerAs&) = delete;

    // 0 when it could not listen.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    int port_ = 0;
};

#ifdef VRK_NO_NETLINK
// The two ways a registry test runs the registry: with netlink, and with
// netlink refused (the double preloaded), where peers are looked up in the
// TCP tables.
struct NetlinkMode {
    const char* name;
    std::map<std::string, std::string> env;
};

inline std::vector<NetlinkMode> netlink_modes() {
    std::map<std::string, std::string> refused{{"LD_PRELOAD", VRK_NO_NETLINK}};
    // The double is preloaded ahead of a sanitizer's runtime on purpose.
    if constexpr (sanitizers::kEnabled) refused["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return {{"netlink", {}}, {"netlink refused", refused}};
}
#endif

#ifdef VRK_REG_BIN
// One vrk-reg process; standard output and error go to files in its folder.
// It gets the environment given, nothing more of the test's own.
class RegProcess {
public:
    RegProcess(const std::filesystem::path& folder, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string tag = "reg")
        : out_(folder / (tag + ".out")), err_(folder / (tag + ".err")) {
        std::string program = VRK_REG_BIN;  // before the fork
        pid_ = ::fork();
        if (pid_ == 0) {
            ::chdir(folder.c_str());
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(program.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~RegProcess() {
        if (!exited_) {
            ::kill(pid_, SIGTERM);
            wait_exit();
        }
    }
    RegProcess(const RegProcess&) = delete;
    RegProcess& operator=(const RegProcess&) = delete;

    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

    // The exit status once it ended by itself within the bound; -1 otherwise.
    int wait_exit(std::chrono::seconds bound = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!exited_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// Whether the registry `process`, run in `folder`, serves at `base` within
// `bound`: the answer must be its own, not that of another program that
// holds the port (a stand-in answers 200 with an empty body to anything), so
// its /info must name `folder` as where it runs. False once it has ended (a
// port another program took first: "cannot bind" in its errors).
inline bool registry_serves(RegProcess& process, const std::string& base, const std::filesystem::path& folder,
                            std::chrono::seconds bound = std::chrono::seconds(90), const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    const auto until = std::chrono::steady_clock::now() + bound;
    const std::string own = std::filesystem::weakly_canonical(folder).string();
    while (process.running() && std::chrono::steady_clock::now() < until) {
        try {
            const auto info = http_request("GET", base + "/info", headers);
            if (info.status == 200) {
                const auto body = nlohmann::json::parse(info.body, nullptr, false);
                const auto* dir = body.is_object() ? &body["data"]["vrkInfoUser"]["installedDir"] : nullptr;
                if (dir != nullptr && dir->is_string() && dir->get<std::string>() == own) return process.running();
                // Another program answers there: the registry cannot bind the port, and ends.
                process.wait_exit();
                return false;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Whether the registry ended because its port was taken before it bound it.
inline bool port_was_taken(RegProcess& process) {
    return !process.running() && process.err().find("cannot bind") != std::string::npos;
}

#endif

}  // namespace vrk::test
