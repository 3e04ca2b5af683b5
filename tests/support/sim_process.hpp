// The card-access simulator as a child process in a temporary folder, for the
// end-to-end tests. The including file defines VRK_SANDBOX_SIM_BIN (the program).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/built_paths.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vrk::test {

namespace sim_detail {
namespace fs = std::filesystem;
using nlohmann::json;

// Bound on every wait for the simulator; far above anything it needs.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

// Writes a file the way a careful test does: whole, then renamed into place.
inline void write_atomically(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".tmp";
    vrk::test::write_text(tmp, text);
    fs::rename(tmp, file);
}

inline std::vector<json> read_journal(const fs::path& file) { return vrk::test::read_json_lines(file); }

// Polls until `ready` holds; false when the hang guard runs out first.
template <class F>
bool eventually(F ready) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One simulator process in a temporary folder (its working and log folder).
// In a sanitizer build its reports go to the folder ("asan.<pid>") and the
// destructor fails the test on a report, on an end by a signal that neither
// signal() nor the destructor sent, and on a non-zero exit code that no
// wait_exit() took.
class SimProcess {
public:
    // Starts with the card-access service's normal command line (any free port
    // unless `port` is given) or with the given argument list.
    SimProcess(const TempDir& dir, std::map<std::string, std::string> env, std::vector<std::string> args = {})
        : dir_(dir) {
        if (args.empty())
            args = {"grpc.server_address=localhost", "grpc.port=0", "grpc.log.file.path=."};
        args.insert(args.begin(), VRK_SANDBOX_SIM_BIN);
        env.try_emplace("VRK_SIM_RECORD", (dir_ / "record.json").string());
        if constexpr (sanitizers::kEnabled) {
            std::map<std::string, std::string> options;
            sanitizers::add_options(options, dir_.path());
            env.insert(options.begin(), options.end());  // a test's own values win
        }
        args_ = args;

        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!name.starts_with("VRK_SIM_") && !env.contains(name)) env_text.push_back(entry);
        }
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
        const int rc = posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start the simulator");
    }

    ~SimProcess() {
        if (pid_ <= 0) return;
        bool hung = false;
        if (!exited()) {
            ::kill(pid_, SIGTERM);
            sent_.push_back(SIGTERM);
            if (!wait_end()) {
                hung = true;
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
            }
        }
        if constexpr (sanitizers::kEnabled) {
            const std::string who = "the simulator (pid " + std::to_string(pid_) + ")";
            if (hung) ADD_FAILURE() << who << " did not stop on SIGTERM";
            else if (const auto end = sanitizers::abnormal_end(status_, code_read_, sent_); !end.empty())
                ADD_FAILURE() << who << " " << end;
            sanitizers::check_reports(dir_.path(), who, pid_);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits for the record of a listening simulator; false when it exits or never listens.
    bool wait_listening() {
        const bool ok = eventually([&] {
            const bool gone = exited();
            record_ = read_record();
            return gone || mine(record_);
        });
        if (!ok || !mine(record_) || !record_.value("listening", false)) return false;
        port_ = record_.at("port").get<int>();
        return true;
    }

    // A record written by this process (an earlier start may have left one).
    bool mine(const json& record) const {
        return record.is_object() && record.contains("listening") && record.value("pid", -1) == pid_;
    }

    json read_record() const {
        if (!fs::exists(dir_ / "record.json")) return json();
        return json::parse(vrk::test::read_text(dir_ / "record.json"), nullptr, false);
    }

    // The exit code once the process has ended within the hang guard; the test then checks it.
    std::optional<int> wait_exit() {
        code_read_ = true;
        return wait_end();
    }

    void signal(int sig) {
        if (exited()) return;
        ::kill(pid_, sig);
        sent_.push_back(sig);
    }

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const json& record() const { return record_; }
    const std::vector<std::string>& args() const { return args_; }

private:
    std::optional<int> wait_end() {
        if (exit_code_) return exit_code_;
        eventually([&] { return exited(); });
        return exit_code_;
    }

    bool exited() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }

    const TempDir& dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    json record_;
    std::vector<std::string> args_;
    std::optional<int> exit_code_;
    int status_ = 0;
    bool code_read_ = false;
    std::vector<int> sent_;  // signals sent by signal() and the destructor
};

}  // namespace sim_detail

using sim_detail::eventually;
using sim_detail::read_journal;
using sim_detail::SimProcess;
using sim_detail::write_atomically;

}  // namespace vrk::test
