// End-to-end tests of vrk-diagnostics: the real program in a temporary
// working folder, against the real vrk-api (run from a copy under a long
// name), a name server on loopback (VRK_DIAG_DNS) and the registry stand-in.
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
#include "support/ports.hpp"
#include "support/python_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::read_text;
using vrk::test::TempDir;
using vrk::test::write_text;

// Longer than the 15 bytes the kernel keeps as a process's short name, and
// one of its own for each test program (ctest runs them side by side).
const std::string kName = "vrk-api-diagnosed-" + std::to_string(::getpid());
const std::string kSandboxName = "<b>sb&\"q\"\xC3\xA9</b>";
const std::string kReport = "vrk-diagnostics-output.html";

struct Run {
    int status = -1;  // exit code; -1 when it did not end by itself
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

// Runs `program` in `cwd` with `args`; `env` adds variables (an empty value
// removes one). Gives up after 60 s.
// This process's environment with `env` applied (an empty value removes one).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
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
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

Run run_program(const std::string& program, const fs::path& cwd, std::vector<std::string> args,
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
Run run_diagnostics(const fs::path& cwd, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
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
LimitedRun run_diagnostics_under_file_size_limit(const fs::path& cwd, rlim_t limit, std::vector<std::string> args,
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
std::vector<Line> lines_of(const std::string& out) {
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

std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> texts;
    for (const auto& line : lines_of(out)) texts.push_back(line.message);
    return texts;
}

bool has_message(const std::string& out, const std::string& text) {
    const auto all = messages(out);
    return std::find(all.begin(), all.end(), text) != all.end();
}

std::string yaml_quoted(const std::string& text) { return json(text).dump(); }  // JSON strings are YAML too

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
    static void SetUpTestSuite() {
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
        ASSERT_NE(api_->port(), 0) << api_->output();
        ASSERT_GT(sleeper_->pid(), 0);
        ASSERT_NE(dns_->port(), 0);
    }

    static std::string dns_setting() { return "127.0.0.1:" + std::to_string(dns_->port()); }
    static std::string certificate() { return vrk::test::test_tls_pair().certificate.string(); }

    static inline std::unique_ptr<TempDir> bin_;
    static inline std::unique_ptr<vrk::test::ApiInstance> api_;
    static inline std::unique_ptr<NamedProcess> sleeper_;
    static inline std::unique_ptr<vrk::test::PythonStandIn> dns_;
};

const std::vector<std::string> kHosts = {
    "localhost",     "up4.diag.test", "up6.diag.test", "nx1.diag.test", "127.0.0.1",     "up4.diag.test",
    "nx2.diag.test", "up6.diag.test", "localhost",     "nx3.diag.test", "nx4.diag.test",
};

std::string full_config(int api_port, int free_port) {
    std::string dns;
    for (const auto& host : kHosts) dns += "  - " + host + "\n";
    return "proc_api: " + kName + "\nproc_reg: nothing-runs-this\nproc_sandbox: " + yaml_quoted(kSandboxName) +
           "\ndns:\n" + dns + "cors: ['https://a.example']\nreg_ports: [" + std::to_string(api_port) + ", " +
           std::to_string(free_port) +
           "]\nlocal_uri_protocol: https\nlocal_dns: localhost\nlocal_reg_port: " + std::to_string(api_port) + "\n";
}

// The report as the check results make it: the two headings, the entries
// in key order, "&", "<" and ">" escaped before the quoted form.
std::string expected_report(const std::map<std::string, std::string>& results,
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

bool port_binds(int port) { return vrk::test::detail::binds(port); }

// The two members of vrk-api's information that hold the time of the answer.
std::string without_time(std::string text) {
    return std::regex_replace(text, std::regex(R"((data_time|timezone): Some\("[^"]*"\))"), "$1: <time>");
}

TEST_F(DiagnosticsTest, FullRunOnLoopback) {
    const int api_port = api_->port();
    const int free_port = vrk::test::unused_port();
    TempDir config_dir;
    TempDir work;
    write_text(config_dir / "x.yaml", full_config(api_port, free_port));
    dns_->forget_journal();

    const auto run = run_diagnostics(work.path(), {"-c", config_dir.path().string(), "-f", "x.yaml"},
                                     {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    const auto all = messages(run.out);

    EXPECT_TRUE(has_message(run.out, "Using diag-config.yaml"));
    std::string dns_list;
    for (const auto& host : kHosts) dns_list += (dns_list.empty() ? "" : ", ") + vrk::log::quoted(host);
    const auto p = std::to_string(api_port);
    const auto f = std::to_string(free_port);
    EXPECT_TRUE(has_message(
        run.out, "Using config: YamlConfig { proc_api: \"" + kName +
                     "\", proc_reg: Some(\"nothing-runs-this\"), proc_sandbox: Some(\"<b>sb&\\\"q\\\"\xC3\xA9</b>\"), "
                     "dns: [" +
                     dns_list + "], cors: [\"https://a.example\"], reg_ports: [" + p + ", " + f +
                     "], local_uri_protocol: Some(\"https\"), local_dns: Some(\"localhost\"), "
                     "local_reg_port: " +
                     p + " }"))
        << run.out;

    // The two processes of that name, found by their executables' names.
    std::set<std::string> found;
    for (const auto& m : all)
        if (m.starts_with("===> FOUND: ")) found.insert(m);
    ASSERT_EQ(found.size(), 2u) << run.out;
    for (const pid_t pid : {api_->process().pid(), sleeper_->pid()}) {
        const auto prefix = "===> FOUND: ID::" + std::to_string(pid) + " - NAME::\"" + kName +
                            "\" - disk usage::DiskUsage { total_written_bytes: ";
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& m) {
            return m.starts_with(prefix);
        })) << prefix;
    }

    // Names: the hosts file first, IPv6 only without an IPv4 address.
    EXPECT_TRUE(has_message(run.out, "up4.diag.test has IPv4 address 192.0.2.4"));
    EXPECT_TRUE(has_message(run.out, "up6.diag.test has IPv6 address 2001:db8::7"));
    EXPECT_TRUE(has_message(run.out, "localhost has IPv4 address 127.0.0.1"));
    for (const auto& query : dns_->journal()) {
        EXPECT_NE(query["name"], "localhost") << query;
        EXPECT_NE(query["name"], "127.0.0.1") << query;
        EXPECT_FALSE(query["name"] == "up4.diag.test" && query["type"] == "AAAA") << query;
    }

    // Ports: the one vrk-api holds is in use (a success), the other free, and still free after.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
        return l.level == "WARN" && l.message == "REG port: " + p + " is in USE";
    }));
    EXPECT_TRUE(has_message(run.out, "REG port: " + f + " is AVAILABLE"));
    EXPECT_TRUE(port_binds(free_port));

    // The registry information: what vrk-api's /info answers.
    const auto answer = api_->get("/info", {.marker = false});
    const auto info = vrk::diagnostic::read_info_answer(answer.body);
    ASSERT_TRUE(info) << answer.body;
    const auto connected = std::find_if(all.begin(), all.end(), [](const std::string& m) {
        return m.starts_with("Successfully connected to API: Info { info_os: Some(InfoOS { ");
    });
    ASSERT_NE(connected, all.end()) << run.out;
    EXPECT_EQ(without_time(*connected), without_time("Successfully connected to API: " + vrk::debug_text::of(*info)));

    // The summary: counted results in byte order of their keys, failures at ERROR.
    std::map<std::string, std::pair<std::string, bool>> results;  // key -> message, success
    for (std::size_t i = 0; i < kHosts.size(); ++i) {
        const bool up = kHosts[i].starts_with("up") || kHosts[i] == "localhost" || kHosts[i] == "127.0.0.1";
        results["DNS-CHECK-" + std::to_string(i)] = {up ? "DNS is reachable" : "DNS is NOT reachable", up};
    }
    results["REG-PORT-CHECK-0"] = {"Reserved REG port [" + p + "] is in USE", true};
    results["REG-PORT-CHECK-1"] = {"Reserved REG port [" + f + "] is AVAILABLE", true};
    for (const pid_t pid : {api_->process().pid(), sleeper_->pid()})
        results["process::Pid(" + std::to_string(pid) + ")"] = {std::to_string(pid) + "::" + kName, true};
    results["process::\"nothing-runs-this\""] = {"nothing-runs-this", false};
    results["process::" + vrk::log::quoted(kSandboxName)] = {kSandboxName, false};

    const auto head = std::find_if(lines.begin(), lines.end(), [](const Line& l) {
        return l.message == "======================== [Diagnostics] =========================";
    });
    ASSERT_NE(head, lines.end());
    ASSERT_GE(lines.end() - head, static_cast<std::ptrdiff_t>(4 + results.size() + 1));
    EXPECT_EQ(head[1].message, "-------------------------------------");
    EXPECT_EQ(head[2].message, "| RESULT: 11 of 17 checks succeeded |");
    EXPECT_EQ(head[3].message, "-------------------------------------");
    auto at = head + 4;
    for (const auto& [key, outcome] : results) {
        EXPECT_EQ(at->message, "[" + key + "]: " + outcome.first);
        EXPECT_EQ(at->level, outcome.second ? "INFO" : "ERROR") << key;
        EXPECT_EQ(at->target, "vrk_diagnostics");
        ++at;
    }
    EXPECT_EQ(at->message, "======================== [END]] ================================");
    // Keys sort as text: DNS-CHECK-10 between DNS-CHECK-1 and DNS-CHECK-2.
    EXPECT_EQ(head[5].message, "[DNS-CHECK-1]: DNS is reachable");
    EXPECT_EQ(head[6].message, "[DNS-CHECK-10]: DNS is NOT reachable");
    EXPECT_EQ(head[7].message, "[DNS-CHECK-2]: DNS is reachable");
    const std::string joined = kName + ";" + kName;
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_EQ(at[1].message, "======================== [Evidence] ============================");
    EXPECT_EQ(at[2].message, "[processes]: " + joined);
    EXPECT_EQ(at[3].message, "======================== [END]] ================================");

    // The report: only in the working folder, exactly the entries above.
    std::map<std::string, std::string> report_results;
    for (const auto& [key, outcome] : results) report_results[key] = outcome.first;
    const auto report = expected_report(report_results, {{"processes", joined}});
    EXPECT_EQ(read_text(work / kReport), report);
    EXPECT_NE(report.find("process::\"&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;\"-"), std::string::npos);
    std::vector<std::string> in_config;
    for (const auto& entry : fs::directory_iterator(config_dir.path())) in_config.push_back(entry.path().filename());
    EXPECT_EQ(in_config, std::vector<std::string>{"x.yaml"});

    // Without the certificate the registry is not trusted: no line, the same
    // report, and a link in the report's place is replaced, not written through.
    TempDir elsewhere;
    write_text(elsewhere / "target.html", "untouched");
    fs::remove(work / kReport);
    fs::create_symlink(elsewhere / "target.html", work / kReport);
    const auto untrusted = run_diagnostics(work.path(), {"-c", config_dir.path().string(), "-f", "x.yaml"},
                                           {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(untrusted.status, 0) << untrusted.out << untrusted.err;
    EXPECT_EQ(untrusted.out.find("Successfully connected"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(work / kReport));
    EXPECT_EQ(read_text(work / kReport), report);
    EXPECT_EQ(read_text(elsewhere / "target.html"), "untouched");
}

TEST_F(DiagnosticsTest, MalformedConfigurationStopsBeforeAnyCheck) {
    const std::string good = "proc_api: a\ndns: [localhost]\ncors: []\nreg_ports: [1]\nlocal_reg_port: 1\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"duplicate key", good + "proc_api: b\n"},
        {"no cors", "proc_api: a\ndns: []\nreg_ports: []\nlocal_reg_port: 1\n"},
        {"port out of range", "proc_api: a\ndns: []\ncors: []\nreg_ports: [70000]\nlocal_reg_port: 1\n"},
        {"empty file", ""},
        {"two documents", good + "---\n" + good},
        {"a number for a text", "proc_api: 5\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir config_dir;
        TempDir work;
        write_text(config_dir / "diag-config.yaml", c.text);
        write_text(work / kReport, "earlier");
        const auto run = run_diagnostics(work.path(), {"--config.path", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(run.err.starts_with("Failed to parse diag-config.yaml: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(read_text(work / kReport), "earlier");
        EXPECT_EQ(run.out.find("Testing"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("RESULT"), std::string::npos) << run.out;
    }
}

TEST_F(DiagnosticsTest, NoFileUsesTheDefaultsFromTheSettings) {
    TempDir work;  // no diag-config.yaml in it
    const auto run = run_diagnostics(work.path(), {},
                                     {{"VRK_DIAG_DNS", dns_setting()},
                                      {"VRK_DNS", "localhost"},
                                      {"VRK_DS_ACC_URL", "https://up4.diag.test:8443/api"},
                                      {"VRK_DS_HOST", "nx.diag.test"},
                                      {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message, "No diag-config.yaml found, using default config");
    EXPECT_EQ(lines[1].message,
              "Using config: YamlConfig { proc_api: \"vrk-api\", proc_reg: Some(\"vrk-reg\"), "
              "proc_sandbox: Some(\"vrk-sandbox-service\"), dns: [\"localhost\", \"up4.diag.test\", \"nx.diag.test\"], "
              "cors: [\"\"], reg_ports: [51883, 51983], local_uri_protocol: Some(\"https\"), "
              "local_dns: Some(\"localhost\"), local_reg_port: 51883 }");
    EXPECT_TRUE(has_message(run.out, "[DNS-CHECK-1]: DNS is reachable"));
    EXPECT_TRUE(has_message(run.out, "[DNS-CHECK-2]: DNS is NOT reachable"));
    EXPECT_TRUE(fs::exists(work / kReport));
}

// Under a file-size limit of 0 (ulimit -f 0) the report cannot be written: the
// run ends with "Unable to write data" and the system's text instead of being
// ended by SIGXFSZ, and no temporary file of the report stays behind; an
// earlier report stays as it was.
TEST_F(DiagnosticsTest, AFileSizeLimitEndsTheRunWithItsLine) {
    TempDir work;
    write_text(work / kReport, "earlier");
    const auto run = run_diagnostics_under_file_size_limit(work.path(), 0, {},
                                                           {{"VRK_DIAG_DNS", dns_setting()},
                                                            {"VRK_DNS", "localhost"},
                                                            {"VRK_DS_ACC_URL", "https://up4.diag.test:8443/api"},
                                                            {"VRK_DS_HOST", "nx.diag.test"},
                                                            {"SSL_CERT_FILE", ""}});
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("\nUnable to write data: File too large\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("RESULT"), std::string::npos) << run.output;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{kReport});
    EXPECT_EQ(read_text(work / kReport), "earlier");
}

// On a terminal the level is coloured (the verdict of a summary line), unless NO_COLOR is set.
TEST_F(DiagnosticsTest, ColoursOnlyOnATerminalWithoutNoColor) {
    TempDir config_dir;
    write_text(config_dir / "diag-config.yaml",
               "proc_api: nothing-runs-this\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n");
    const std::string command = std::string(VRK_DIAGNOSTICS_BIN) + " -c " + config_dir.path().string();
    for (const std::string no_color : {"", "1"}) {
        SCOPED_TRACE("NO_COLOR=" + no_color);
        TempDir work;
        // "script" runs the program on a pseudo-terminal and copies what it writes.
        const auto run = run_program("script", work.path(), {"-qec", command, "/dev/null"}, {{"NO_COLOR", no_color}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_NE(run.out.find("| RESULT: 0 of 1 checks succeeded |"), std::string::npos) << run.out;
        if (no_color.empty()) {
            EXPECT_NE(run.out.find("\x1b[31mERROR\x1b[0m ThreadId(01) \x1b[2mvrk_diagnostics:\x1b[0m "), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("\x1b[32m INFO\x1b[0m "), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
        }
    }
}

// The information check against the registry stand-in: scripted answers.
TEST_F(DiagnosticsTest, RegistryAnswers) {
    TempDir stand_in;
    const auto script = stand_in / "script.json";
    write_text(script, "{}");
    const auto& pair = vrk::test::test_tls_pair();
    const auto registry =
        vrk::test::start_python({VRK_REGISTRY_STANDIN, "serve", "--journal", (stand_in / "journal.jsonl").string(),
                                 "--port-file", (stand_in / "port").string(), "--cert", pair.certificate.string(),
                                 "--key", pair.key.string(), "--script", script.string()},
                                stand_in / "port", "registry");
    ASSERT_NE(registry.port, 0);
    TempDir config_dir;
    write_text(config_dir / "diag-config.yaml",
               "proc_api: nothing-runs-this\ndns: []\ncors: []\nreg_ports: []\nlocal_uri_protocol: https\n"
               "local_dns: localhost\nlocal_reg_port: " +
                   std::to_string(registry.port) + "\n");
    const std::string none =
        "Info { info_os: None, info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }";
    const struct {
        const char* name;
        json reply;
        std::string shown;  // the record after "Successfully connected to API: ", empty for none
    } cases[] = {
        {"500 with data", {{"status", 500}, {"body", R"({"success":false,"data":{}})"}}, none},
        {"data only with the OS",
         {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoOS":{"os":"linux"}}})"}},
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {"success false, no data", {{"status", 200}, {"body", R"({"success":false})"}}, ""},
        {"no environment", {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoAPI":{"uid":"x"}}})"}}, ""},
        {"mode in lower case",
         {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoExtStorage":{"activated":true,"mode":"fs"}}})"}},
         ""},
        {"extra keys",
         {{"status", 200},
          {"body", R"({"success":true,"later":1,"data":{"vrkInfoNew":{},"vrkInfoOS":{"os":"linux","x":[1]}}})"}},
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {"data {}", {{"status", 200}, {"body", R"({"success":true,"data":{}})"}}, none},
        {"not JSON", {{"status", 200}, {"body", "<html>"}}, ""},
        {"a listener that never answers", {{"action", "silence"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(script, json{{"paths", {{"/info", c.reply}}}}.dump());
        TempDir work;
        const auto run = run_diagnostics(work.path(), {"-c", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_LT(run.took, std::chrono::seconds(15));
        const auto all = messages(run.out);
        const auto connected = std::find_if(all.begin(), all.end(), [](const std::string& m) {
            return m.starts_with("Successfully connected to API: ");
        });
        if (c.shown.empty()) {
            EXPECT_EQ(connected, all.end()) << *connected;
        } else {
            ASSERT_NE(connected, all.end()) << run.out;
            EXPECT_EQ(*connected, "Successfully connected to API: " + c.shown);
        }
        EXPECT_TRUE(has_message(run.out, "| RESULT: 0 of 1 checks succeeded |"));
    }
    // Every request went to the root "/info", without headers of the check's own.
    for (const auto& request : vrk::test::read_json_lines(stand_in / "journal.jsonl")) {
        EXPECT_EQ(request["path"], "/info");
        for (const auto& header : request["headers"]) {
            EXPECT_NE(header[0], "X-CSRF-Token");
            EXPECT_NE(header[0], "Authorization");
        }
    }
}

// The registry check as the operator's guide (docs/operations.md) describes
// it: it counts nothing in the summary and is not in the report, its success
// is one log line, and without a trusted certificate (SSL_CERT_FILE) it fails
// and leaves no trace.
TEST_F(DiagnosticsTest, TheRegistryCheckIsAsTheOperatorsGuideSays) {
    const std::string guide = std::regex_replace(read_text(fs::path(VRK_SOURCE_DIR) / "docs" / "operations.md"),
                                                 std::regex("\n"), " ");
    for (const char* words : {"check counts nothing in that summary and is not in the report",
                              "leaves no trace at all", "name it in `SSL_CERT_FILE`"})
        EXPECT_NE(guide.find(words), std::string::npos) << words;

    TempDir stand_in;
    const auto script = stand_in / "script.json";
    write_text(script, json{{"paths", {{"/info", {{"status", 200}, {"body", R"({"success":true,"data":{}})"}}}}}}.dump());
    const auto& pair = vrk::test::test_tls_pair();
    const auto registry =
        vrk::test::start_python({VRK_REGISTRY_STANDIN, "serve", "--journal", (stand_in / "journal.jsonl").string(),
                                 "--port-file", (stand_in / "port").string(), "--cert", pair.certificate.string(),
                                 "--key", pair.key.string(), "--script", script.string()},
                                stand_in / "port", "registry");
    ASSERT_NE(registry.port, 0);
    TempDir config_dir;
    write_text(config_dir / "diag-config.yaml",
               "proc_api: nothing-runs-this\ndns: []\ncors: []\nreg_ports: []\nlocal_uri_protocol: https\n"
               "local_dns: localhost\nlocal_reg_port: " + std::to_string(registry.port) + "\n");
    const auto summary = [](const std::string& out) {
        for (const auto& message : messages(out))
            if (message.starts_with("| RESULT: ")) return message;
        return std::string();
    };
    TempDir trusted_work, untrusted_work;
    const auto trusted = run_diagnostics(trusted_work.path(), {"-c", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
    const auto untrusted = run_diagnostics(untrusted_work.path(), {"-c", config_dir.path().string()},
                                           {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    ASSERT_EQ(untrusted.status, 0) << untrusted.err;
    const auto trusted_lines = messages(trusted.out);
    EXPECT_EQ(std::count_if(trusted_lines.begin(), trusted_lines.end(),
                            [](const std::string& m) { return m.starts_with("Successfully connected to API: "); }),
              1)
        << trusted.out;
    EXPECT_EQ(summary(trusted.out), summary(untrusted.out));
    EXPECT_FALSE(summary(trusted.out).empty()) << trusted.out;
    EXPECT_EQ(read_text(trusted_work / kReport), read_text(untrusted_work / kReport));
    const std::string port = std::to_string(registry.port);
    for (const auto& message : messages(untrusted.out)) {
        if (message.starts_with("Using config: ")) continue;  // the configuration read, port and all
        EXPECT_EQ(message.find("connect"), std::string::npos) << message;
        EXPECT_EQ(message.find(port), std::string::npos) << message;
    }
    EXPECT_EQ(messages(untrusted.out).size() + 1, trusted_lines.size());
}

// The report as a person sees it: rendered by headless Chromium, its DOM
// read back and a screenshot kept under the build folder.
TEST_F(DiagnosticsTest, ReportRendersInChromium) {
    TempDir browser;
    const auto version = run_program("chromium", browser.path(), {"--version"}, {{"HOME", browser.path().string()}});
    if (version.status != 0) GTEST_SKIP() << "chromium cannot run here: " << version.out << version.err;

    TempDir config_dir;
    TempDir work;
    write_text(config_dir / "diag-config.yaml",
               "proc_api: " + kName + "\nproc_sandbox: " + yaml_quoted(kSandboxName) +
                   "\ndns: [up4.diag.test]\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n");
    const auto run =
        run_diagnostics(work.path(), {"-c", config_dir.path().string()}, {{"VRK_DIAG_DNS", dns_setting()}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto url = "file://" + (work / kReport).string();
    const std::vector<std::string> common = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                             "--user-data-dir=" + (browser / "profile").string()};
    const std::map<std::string, std::string> env = {{"HOME", browser.path().string()}};

    auto dump_args = common;
    dump_args.insert(dump_args.end(), {"--dump-dom", url});
    const auto dom = run_program("chromium", browser.path(), dump_args, env);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = dom.out.find(what); at != std::string::npos; at = dom.out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<h2>"), 2u) << dom.out;
    // A line per entry: two found processes, the missing one, the host; the evidence; the two between the headings.
    EXPECT_EQ(count("<br>"), 4u + 1u + 2u) << dom.out;
    // The name shows as text: no <b> element, the accent decoded.
    EXPECT_EQ(count("<b>"), 0u) << dom.out;
    EXPECT_NE(dom.out.find("&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("[DNS-CHECK-0] ==&gt; DNS is reachable"), std::string::npos) << dom.out;

    fs::create_directories(VRK_SCREENSHOT_DIR);
    const auto shot = fs::path(VRK_SCREENSHOT_DIR) / "diagnostics-report.png";
    fs::remove(shot);
    auto shot_args = common;
    shot_args.insert(shot_args.end(), {"--screenshot=" + shot.string(), "--window-size=1200,400", url});
    const auto screenshot = run_program("chromium", browser.path(), shot_args, env);
    ASSERT_EQ(screenshot.status, 0) << screenshot.err;
    ASSERT_TRUE(fs::exists(shot)) << screenshot.err;
    std::cout << "screenshot of the report: " << shot.string() << std::endl;
    // Not blank: the picture holds more than one colour.
    const auto colours = run_program("python3", browser.path(),
                                     {"-c",
                                      "import struct, sys, zlib\n"
                                      "data = open(sys.argv[1], 'rb').read()\n"
                                      "i, idat, head = 8, b'', None\n"
                                      "while i < len(data):\n"
                                      "    n, kind = struct.unpack('>I4s', data[i:i + 8])\n"
                                      "    if kind == b'IHDR': head = struct.unpack('>IIBB', data[i + 8:i + 18])\n"
                                      "    if kind == b'IDAT': idat += data[i + 8:i + 8 + n]\n"
                                      "    i += 12 + n\n"
                                      "raw = zlib.decompress(idat)\n"
                                      "width, height, depth, ctype = head\n"
                                      "print(len(set(raw[1:1 + width * 4 * 40])) if raw else 0)\n",
                                      shot.string()},
                                     {});
    ASSERT_EQ(colours.status, 0) << colours.err;
    EXPECT_GT(std::stoi(colours.out), 2) << "the screenshot looks blank: " << shot;
}

}  // namespace
