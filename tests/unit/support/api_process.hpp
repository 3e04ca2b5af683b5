// vrk-api as a child process in a folder, for the end-to-end tests; its
// standard output and error are collected. The including file defines
// VRK_API_BIN (the program).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// The constructor copies this process's environment from here to build the child's.
extern char** environ;

namespace vrk::test {

namespace api_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or a generous bound passes.
template <class F>
bool eventually(F done, std::chrono::seconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check after the bound, so a condition that came true during the final sleep still
    // counts.
    return done();
}

// vrk-api as a child process; its standard output and error are collected.
class ApiProcess {
public:
    ApiProcess(const fs::path& folder, std::vector<std::string> args) : folder_(folder) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // Simulator settings and the API address inherited from the caller's shell are left
            // out, so that only the values added below reach the child.
            if (entry.rfind("VRK_SIM_", 0) != 0 && entry.rfind("VRK_API_URL=", 0) != 0) env_text.push_back(entry);
        }
        env_text.push_back("VRK_SIM_SCENARIO=" + (folder / "scenario.json").string());
        env_text.push_back("VRK_SIM_RECORD=" + (folder / "sim-record.json").string());
        env_text.push_back("VRK_SIM_JOURNAL=" + (folder / "sim-journal.jsonl").string());
        std::vector<char*> envp;
        // Pointers are taken only once `env_text` is complete: a later push_back could move the
        // strings and leave them dangling.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        args.insert(args.begin(), VRK_API_BIN);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output and error share one pipe, so `output_` holds both in the order they were written.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        // Relative paths used by the child resolve in `folder`. The change happens before the
        // program is executed, so a relative VRK_API_BIN would be looked up from there too.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        const int rc = ::posix_spawn(&pid_, VRK_API_BIN, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start vrk-api");
        // Reads all the time, so the child never stalls on a full pipe. The loop ends when the
        // last holder of the write end closes it.
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                // Locked only after read returns, so `output()` is not held up while the child is
                // silent.
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }

    ~ApiProcess() {
        if (!exited_) {
            ::kill(pid_, SIGTERM);
            // Reaped before the simulator pids are read, so vrk-api can no longer start another
            // one in between.
            wait_exit();
        }
        // The simulators it started are ours to stop; they also hold the
        // output pipe open.
        for (const int pid : simulator_pids()) ::kill(pid, SIGKILL);
        // Joined last: the reader reaches end of file only once vrk-api and the simulators have
        // let go of the pipe.
        reader_.join();
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Blocks with no time limit and reaps the child, so call it once. An exit code of 3 comes back
    // as 3, and an end by signal as -1.
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The port of "API started on <host>:<port>", once it is logged.
    int port() {
        static const std::regex started("API started on [^:\\s]+:(\\d+)");
        std::smatch m;
        int found = 0;
        eventually([&] {
            const auto text = output();
            if (std::regex_search(text, m, started)) found = std::stoi(m[1]);
            return found != 0;
        });
        // Stays 0 when the line has not appeared within the bound of `eventually`.
        return found;
    }

    nlohmann::json record() const {
        const auto text = vrk::test::read_text(folder_ / "sim-record.json");
        // With exceptions turned off, text that is not valid JSON gives a discarded value, which
        // `simulator_pids` treats as no record.
        return nlohmann::json::parse(text, nullptr, false);
    }

    std::vector<int> simulator_pids() const {
        std::vector<int> pids;
        const auto r = record();
        if (!r.is_object()) return pids;
        if (r.contains("history") && r["history"].is_array())
            for (const auto& h : r["history"])
                if (h.contains("pid") && h["pid"].is_number_integer()) pids.push_back(h["pid"].get<int>());
        // A pid that is also in the history is listed twice.
        if (r.contains("pid") && r["pid"].is_number_integer()) pids.push_back(r["pid"].get<int>());
        return pids;
    }

    // Children of vrk-api that have ended without being reaped.
    int zombie_children() const {
        int zombies = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto stat = vrk::test::read_text(entry.path() / "stat");
            // The program name in parentheses may itself contain spaces or ")", so fields are
            // counted from the last one. In "42 (sh) Z 17" it is at index 6, the state at 8, and
            // the parent pid follows.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid_ && state == 'Z')
                ++zombies;
        }
        return zombies;
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    // Set once the child is reaped, after which its pid may belong to another process and must not
    // be signalled.
    bool exited_ = false;
    // Started in the constructor body, when `mutex_` and `output_`, declared after it, already
    // exist, and joined before they are destroyed.
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace api_detail

using api_detail::ApiProcess;

}  // namespace vrk::test
