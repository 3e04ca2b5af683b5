// What the end-to-end tests of vrk-diagnostics share: the real program run in
// a temporary working folder, against the real vrk-api (run from a copy under
// a long name), a name server on loopback (VRK_DIAG_DNS) and the registry
// stand-in; its output read back line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_text.hpp"
#include "diagnostic/api.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/ports.hpp"
#include "support/python_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"
#include "reg_support.hpp"

extern char** environ;

namespace vrk::test::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::read_text;
using vrk::test::TempDir;
using vrk::test::write_text;

// Longer than the 15 bytes the kernel keeps as a process's short name, and
// one of its own for each test program (ctest runs them side by side).
inline const std::string kName = "vrk-api-diagnosed-" + std::to_string(::getpid());
inline const std::string kSandboxName = "<b>sb&\"q\"\xC3\xA9</b>";
inline const std::string kReport = "vrk-diagnostics-output.html";

struct Run {
    int status = -1;  // exit code; -1 when it did not end by itself
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

// Runs `program` in `cwd` with `args`; `env` adds variables (an empty value
// removes one). Gives up after 60 s.
// This process's environment with `env` applied (an empty value removes one).
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (!value.empty()) env_text.push_back(name + "=" + value);
    return env_text;
}

// The texts as the null-terminated list execve takes.
inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

inline Run run_program(const std::string& program, const fs::path& cwd, std::vector<std::string> args,
                const std::map<std::string, std::string>& env) {
    TempDir outputs;
    std::vector<std::string> env_text = environment_with(env);
    const auto envp = pointers_to(env_text);
    args.insert(args.begin(), program);
    const auto argv = pointers_to(args);

    const auto out_path = outputs / "out";
    const auto err_path = outputs / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Run run;
    if (rc != 0) return run;
    int wstatus = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.took = std::chrono::steady_clock::now() - start;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// vrk-diagnostics in `cwd`.
inline Run run_diagnostics(const fs::path& cwd, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    return run_program(VRK_DIAGNOSTICS_BIN, cwd, std::move(args), env);
}

// How a run under a file-size limit ended: its exit code (-1 after a signal),
// the signal that ended it (0 for none), its standard output and error together.
struct LimitedRun {
    int status = -1;
    int signal = 0;
    std::string output;
};

// vrk-diagnostics in `cwd` under a file-size limit of `limit` bytes, set in the
// child before the program starts (as `ulimit -f` does). Its output goes
// through a pipe, which the limit does not cover. Gives up after 60 s.
inline LimitedRun run_diagnostics_under_file_size_limit(const fs::path& cwd, rlim_t limit, std::vector<std::string> args,
                                                 const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text = environment_with(env);
    const auto envp = pointers_to(env_text);
    args.insert(args.begin(), VRK_DIAGNOSTICS_BIN);
    const auto argv = pointers_to(args);
    const std::string folder = cwd.string();
    const rlimit lowered{limit, limit};

    LimitedRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until the program runs.
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0 ||
            ::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return run;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        pollfd ready{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
    return run;
}

struct Line {
    std::string level;
    std::string target;
    std::string message;
};

// The console lines: time, level, thread, spans, target, source line, message.
inline std::vector<Line> lines_of(const std::string& out) {
    static const std::regex kLine(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(INFO|WARN|ERROR) ThreadId\(\d\d+\) (?:.*?: )?(vrk_diagnostics[a-z_:]*): \d+: (.*)$)");
    std::vector<Line> lines;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, kLine)) << text;
        if (!m.empty()) lines.push_back({m[1], m[2], m[3]});
    }
    return lines;
}

inline std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> texts;
    for (const auto& line : lines_of(out)) texts.push_back(line.message);
    return texts;
}

inline bool has_message(const std::string& out, const std::string& text) {
    const auto all = messages(out);
    return std::find(all.begin(), all.end(), text) != all.end();
}

inline std::string yaml_quoted(const std::string& text) { return json(text).dump(); }  // JSON strings are YAML too

// A copy of a program under another name, run until the test ends.
class NamedProcess {
public:
    NamedProcess(const fs::path& program, const fs::path& folder, std::vector<std::string> args) {
        const auto copy = folder / kName;
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        args.insert(args.begin(), copy.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, copy.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~NamedProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The shared scene: vrk-api running as kName, a second kName (a copy of
// sleep), and the name server on loopback.
class DiagnosticsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    static void start_shared() {
        bin_ = std::make_unique<TempDir>();
        fs::create_directories(bin_->path() / "api");
        fs::create_directories(bin_->path() / "sleep");
        fs::copy_file(vrk::test::api_program(), bin_->path() / "api" / kName);
        ::setenv("VRK_TEST_API_PROGRAM", (bin_->path() / "api" / kName).c_str(), 1);
        api_ = std::make_unique<vrk::test::ApiInstance>();
        ::unsetenv("VRK_TEST_API_PROGRAM");
        sleeper_ =
            std::make_unique<NamedProcess>("/bin/sleep", bin_->path() / "sleep", std::vector<std::string>{"600"});
        dns_ = std::make_unique<vrk::test::PythonStandIn>(VRK_DNS_STUB, "name server");
    }
    static void TearDownTestSuite() {
        dns_.reset();
        sleeper_.reset();
        api_.reset();
        bin_.reset();
    }
    void SetUp() override {
        suite_start_.check();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NE(api_->port(), 0) << "vrk-api did not start; its last lines:\n"
                                   << vrk::test::last_lines(api_->output());
        ASSERT_GT(sleeper_->pid(), 0);
        ASSERT_NE(dns_->port(), 0);
    }

    static std::string dns_setting() { return "127.0.0.1:" + std::to_string(dns_->port()); }
    static std::string certificate() { return vrk::test::test_tls_pair().certificate.string(); }

    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline std::unique_ptr<TempDir> bin_;
    static inline std::unique_ptr<vrk::test::ApiInstance> api_;
    static inline std::unique_ptr<NamedProcess> sleeper_;
    static inline std::unique_ptr<vrk::test::PythonStandIn> dns_;
};

inline const std::vector<std::string> kHosts = {
    "localhost",     "up4.diag.test", "up6.diag.test", "nx1.diag.test", "127.0.0.1",     "up4.diag.test",
    "nx2.diag.test", "up6.diag.test", "localhost",     "nx3.diag.test", "nx4.diag.test",
};

inline std::string full_config(int api_port, int free_port) {
    std::string dns;
    for (const auto& host : kHosts) dns += "  - " + host + "\n";
    return "proc_api: " + kName + "\nproc_reg: nothing-runs-this\nproc_sandbox: " + yaml_quoted(kSandboxName) +
           "\ndns:\n" + dns + "cors: ['https://a.example']\nreg_ports: [" + std::to_string(api_port) + ", " +
           std::to_string(free_port) +
           "]\nlocal_uri_protocol: https\nlocal_dns: localhost\nlocal_reg_port: " + std::to_string(api_port) + "\n";
}

// The report as the check results make it: the two headings, the entries
// in key order, "&", "<" and ">" escaped before the quoted form.
inline std::string expected_report(const std::map<std::string, std::string>& results,
                            const std::map<std::string, std::string>& evidence) {
    const auto html = [](const std::string& text) {
        std::string out;
        for (const char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    std::string text = "<h2>VRK Diagnostics Summary:</h2> ";
    for (const auto& [key, message] : results)
        text += " </br> " + html(key) + "-" + vrk::log::quoted("[" + html(key) + "] ==> " + html(message));
    text += " </br> </br>  <h2> VRK Evidence: </h2> ";
    for (const auto& [key, message] : evidence)
        text += "  </br> " + html(key) + "-" + vrk::log::quoted("[" + html(key) + "] ==> " + html(message));
    return text;
}

inline bool port_binds(int port) { return vrk::test::detail::binds(port); }

// The two members of vrk-api's information that hold the time of the answer.
inline std::string without_time(std::string text) {
    return std::regex_replace(text, std::regex(R"((data_time|timezone): Some\("[^"]*"\))"), "$1: <time>");
}

// The registry stand-in (reg_support.hpp) serving HTTPS with `script`, and a
// configuration folder whose only check is the registry check against it.
struct RegistryScene {
    explicit RegistryScene(const json& script) : registry({.script = script}) {
        write_text(config_dir / "diag-config.yaml",
                   "proc_api: nothing-runs-this\ndns: []\ncors: []\nreg_ports: []\nlocal_uri_protocol: https\n"
                   "local_dns: localhost\nlocal_reg_port: " +
                       std::to_string(registry.port()) + "\n");
    }
    vrk::test::RegistryStandIn registry;
    TempDir config_dir;
};

}  // namespace vrk::test::diagnostics
