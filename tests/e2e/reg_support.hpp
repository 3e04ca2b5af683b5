// Shared by the registry's end-to-end tests: the recording registry stand-in
// (tests/doubles/registry) serving on 127.0.0.1, a closed loopback port and
// the journal reader.
#pragma once

#include <fcntl.h>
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

#include "support/json_lines.hpp"
#include "support/ports.hpp"
#include "support/python_standin.hpp"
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

#ifdef VRK_REG_BIN
// One vrk-reg process; standard output and error go to files in its folder.
// It gets the environment given, nothing more of the test's own.
class RegProcess {
public:
    RegProcess(const std::filesystem::path& folder, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string tag = "reg")
        : out_(folder / (tag + ".out")), err_(folder / (tag + ".err")) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::chdir(folder.c_str());
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            std::string program = VRK_REG_BIN;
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

#endif

}  // namespace vrk::test
