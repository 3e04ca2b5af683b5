#include "support/api_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "support/built_paths.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/tcp_sockets.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vrk::test {

namespace fs = std::filesystem;

namespace {

// Whether process `pid` has a socket listening on TCP `port`.
bool listens_on(pid_t pid, int port) {
    const auto held = socket_inodes(pid);
    for (const TcpSocket& socket : tcp_sockets())
        if (socket.state == "0A" && socket.local_port == port && held.contains(socket.inode)) return true;
    return false;
}

}  // namespace

// A test build of vrk-api (one with test modules) is named by VRK_TEST_API_PROGRAM.
fs::path api_program() {
    if (const char* program = std::getenv("VRK_TEST_API_PROGRAM"); program && *program) return program;
    return VRK_API_BIN;
}
fs::path simulator_program() { return VRK_SANDBOX_SIM_BIN; }

std::set<std::string> mapped_files(pid_t pid) {
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (auto at = line.find(" /"); at != std::string::npos) files.insert(line.substr(at + 1));
    return files;
}
fs::path simulator_folder() { return simulator_program().parent_path(); }

ApiProcess::ApiProcess(const fs::path& folder, std::vector<std::string> args,
                       const std::map<std::string, std::string>& env, const fs::path& program_path)
    : folder_(folder) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> variables = {
        {"VRK_SIM_SCENARIO", (folder / "scenario.json").string()},
        {"VRK_SIM_RECORD", (folder / "sim-record.json").string()},
        {"VRK_SIM_JOURNAL", (folder / "sim-journal.jsonl").string()},
    };
    if constexpr (sanitizers::kEnabled) sanitizers::add_options(variables, folder);
    for (const auto& [name, value] : env) variables[name] = value;
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // A desktop session's variables reach vrk-api only when the test names
        // them: a suite run inside a desktop never reads or empties its clipboard.
        const bool desktop = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY";
        if (!name.starts_with("VRK_SIM_") && name != "VRK_API_URL" && !desktop && !variables.contains(name))
            env_text.push_back(entry);
    }
    for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string program = (program_path.empty() ? api_program() : program_path).string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start vrk-api");
    }
    reader_ = std::thread([this, fd = pipe_fds[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        output_ended_ = true;
    });
}

ApiProcess::~ApiProcess() {
    if (!exited_) {
        ::kill(pid_, SIGTERM);
        terminated_ = true;
        reap(true);
    }
    stop_simulators();
    reader_.join();
    if constexpr (sanitizers::kEnabled) check_end();
}

void ApiProcess::stop_simulators() {
    // The simulators it started are ours to stop; they also hold the output pipe open.
    // Only pids that still name the simulator program: an old one may have been reused.
    const auto running = [](int pid) {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return !ec && exe.filename() == simulator_program().filename();
    };
    const auto pids = simulator_pids();
    if constexpr (sanitizers::kEnabled) {
        // SIGTERM, so that each one ends normally and its leak check runs.
        std::vector<int> stopping;
        for (const int pid : pids)
            if (running(pid) && ::kill(pid, SIGTERM) == 0) stopping.push_back(pid);
        const bool stopped = wait_until(
            [&] { return std::none_of(stopping.begin(), stopping.end(), running); }, std::chrono::seconds(30));
        if (!stopped) ADD_FAILURE() << "a simulator started by vrk-api did not stop on SIGTERM";
    }
    for (const int pid : pids)
        if (running(pid)) ::kill(pid, SIGKILL);
}

bool ApiProcess::send_signal(int signal) {
    sent_signals_.push_back(signal);
    return ::kill(pid_, signal) == 0;
}

void ApiProcess::check_end() {
    std::vector<int> sent = sent_signals_;
    if (terminated_) sent.push_back(SIGTERM);
    // A program that exited before it served was answered as port 0, and the
    // test that asked reported that start with its output: its exit code is
    // not reported once more. An end by a signal still is.
    const bool start_reported = port_settled_ && port_ == 0 && WIFEXITED(status_);
    if (const auto end = sanitizers::abnormal_end(status_, code_read_ || start_reported, sent); !end.empty())
        ADD_FAILURE() << "vrk-api " << end << "; its output:\n" << output();
    // vrk-api's own reports and those of the simulators it started.
    sanitizers::check_reports(folder_, "vrk-api or a simulator it started");
    sanitizers::check_output(output(), "vrk-api or a simulator it started");
}

std::string ApiProcess::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

bool ApiProcess::reap(bool block) {
    if (exited_) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r == -1 && errno == EINTR);
    if (r != pid_ && !block) return false;
    exited_ = true;
    status_ = status;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ApiProcess::has_exited() { return reap(false); }

int ApiProcess::wait_exit() {
    reap(true);
    code_read_ = true;
    return exit_code_;
}

int ApiProcess::port() {
    if (port_settled_) return port_;
    // The host is a name, an IPv4 literal or a bracketed IPv6 one.
    static const std::regex started("API started on (?:\\[[^\\]\\s]*\\]|[^:\\s]+):(\\d+)");
    // A start may wait for a registry that never answers (two attempts of
    // 5 s) and make the device's keys first: on a busy machine that is more
    // than 20 s. A vrk-api that ends is seen at once.
    constexpr auto kStartBound = std::chrono::seconds(90);
    wait_until([&] {
        const auto text = output() + log_files();
        std::smatch m;
        if (std::regex_search(text, m, started)) port_ = std::stoi(m[1]);
        return port_ != 0 || has_exited();
    }, kStartBound);
    if (port_ == 0) {
        port_settled_ = has_exited();
        // What it wrote before it ended is read before its caller shows it (a
        // program it started may hold the output open: not for long here).
        if (port_settled_) wait_until([&] { return output_ended_.load(); }, std::chrono::seconds(5));
        return 0;
    }
    // vrk-api binds its server before it writes the line; the port is still
    // checked to be the program's own before a test uses it.
    bool serving = false;
    wait_until([&] {
        serving = listens_on(pid_, port_);
        return serving || has_exited();
    });
    if (!serving && has_exited()) port_ = 0;
    port_settled_ = serving || has_exited();
    return port_;
}

std::string ApiProcess::log_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_ / "logs", ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += read_text(file);
    return text;
}

nlohmann::json ApiProcess::record() const {
    return nlohmann::json::parse(read_text(folder_ / "sim-record.json"), nullptr, false);
}

std::vector<int> ApiProcess::simulator_pids() const {
    std::vector<int> pids;
    const auto r = record();
    if (!r.is_object()) return pids;
    if (r.contains("history") && r["history"].is_array())
        for (const auto& h : r["history"])
            if (h.contains("pid") && h["pid"].is_number_integer()) pids.push_back(h["pid"].get<int>());
    if (r.contains("pid") && r["pid"].is_number_integer()) pids.push_back(r["pid"].get<int>());
    return pids;
}

int ApiProcess::zombie_children() const {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid_ && state == 'Z')
            ++zombies;
    }
    return zombies;
}

}  // namespace vrk::test
