// What an operator sees under the default log filter ("none,vrk_api=info"):
// a PKCS#11 trusted folder that is trusted for nothing (missing, refused,
// replaced), and a card-access service that ends by itself, each say so in a
// WARN. What the card-access program writes to its standard error is logged
// line by line as the program's, quoted, so a line in vrk-api's own format,
// escapes and a last line without its newline never pass for vrk-api's; and a
// program that leaves a process holding its standard error holds no thread
// of vrk-api after each restart.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/root_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::TempDir;
using vrk::test::wait_until;

const std::string kDefaultLog = "none,vrk_api=info";
const std::string kTrustedTarget = "vrk_api::reader::trusted_folders: ";
const std::string kWatchdog = "vrk_api::modules::mod_grpc::grpc_client: ";
const std::string kChildOutput = " INFO vrk_api::sys::child_process: standard error of a program this one started "
                                 "program=\"card-access.sh\" pid=";

// Started with the default filter: start-up's own line "API started on" is
// not written then, so the test waits for the lines it looks for instead.
ApiOptions with_default_log(std::vector<std::string> args) {
    return {.scenario = {{"readers", json::array()}}, .args = std::move(args), .log = kDefaultLog, .wait = false};
}

bool shows(ApiInstance& api, const std::string& text) {
    return wait_until([&] { return api.output().find(text) != std::string::npos; }, 60s);
}

// Whether a line at `level` (the word after its time) shows `text`.
bool shows_at(ApiInstance& api, const std::string& level, const std::string& text) {
    return wait_until(
        [&] {
            std::istringstream lines(api.output());
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string time, word;
                words >> time >> word;
                if (word == level && line.find(text) != std::string::npos) return true;
            }
            return false;
        },
        60s);
}

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

// A line of the program's output: its pid and what follows.
std::pair<std::string, std::string> child_line(const std::string& line) {
    const auto at = line.find(kChildOutput) + kChildOutput.size();
    const auto space = line.find(' ', at);
    return {line.substr(at, space - at), line.substr(space + 1)};
}

// A card-access program of the test's own: a shell script in `folder`,
// started by vrk-api in place of the simulator.
fs::path card_access_program(const fs::path& folder, const std::string& body) {
    const fs::path program = folder / "card-access.sh";
    vrk::test::write_text(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms(0755));
    return program;
}

TEST(OperatorLog, TrustedFoldersTrustedForNothingAreWarnedOfUnderTheDefaultFilter) {
    TempDir dir;
    const fs::path missing = fs::absolute(dir.path()) / "missing";
    const fs::path open = fs::absolute(dir.path()) / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    ApiInstance api(with_default_log({"--pkcs11.trusted-folder", missing.string(), "--pkcs11.trusted-folder",
                                      open.string()}));
    for (const std::string& line :
         {kTrustedTarget + "PKCS11 trusted folder missing at start-up, trusted for nothing: " + missing.string(),
          kTrustedTarget + "PKCS11 trusted folder refused, trusted for nothing: "}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(shows_at(api, "WARN", line)) << api.output();
    }
    EXPECT_EQ(lines_with(api.output(), "PKCS11 trusted folder refused").size(), 1u) << api.output();
}

// The folder trusted at start-up replaced by another at its path: the WARN
// comes with the first library asked for there.
TEST(OperatorLog, AReplacedTrustedFolderIsWarnedOfUnderTheDefaultFilter) {
    if (vrk::test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    TempDir dir(vrk::test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    fs::permissions(t, fs::perms(0755));
    const fs::path trusted = t / "pk";
    fs::create_directory(trusted);
    fs::permissions(trusted, fs::perms(0755));
    // The default filter and start-up's own target, whose "API started on"
    // gives the test the port: the line looked for is under neither.
    ApiInstance api({.scenario = {{"readers", {{{"id", "HSM"}, {"name", "Token Reader"}}}}},
                     .args = {"--pkcs11.trusted-folder", trusted.string()},
                     .log = kDefaultLog + ",vrk_api_main=info"});
    ASSERT_NE(api.port(), 0) << api.output();
    ASSERT_TRUE(api.logged("--> PKCS11 libraries trusted in folder: " + trusted.string())) << api.output();

    fs::rename(trusted, t / "pk-before");
    fs::create_directory(trusted);
    fs::permissions(trusted, fs::perms(0755));
    const fs::path library = trusted / "libtoken.so";
    vrk::test::write_text(library, "");
    const auto set = api.post("/v3/modules/pkcs11/apps/token/config", {{"linux", library.string()}});
    ASSERT_EQ(set.status, 200) << set.body << "\n" << api.output();
    const auto info = api.get("/v3/modules/safenet/apps/token/readers/HSM/info");
    EXPECT_EQ(info.status, 500) << info.body;
    EXPECT_TRUE(shows_at(api, "WARN", kTrustedTarget + "PKCS11 trusted folder moved or replaced, trusted for nothing: its path "
                               "no longer leads to the folder trusted at start-up: " + trusted.string()))
        << api.output();
}

// A card-access program that writes a line in vrk-api's own format, escapes
// and bytes that are no text, and a last line without its newline, then ends:
// each line is an event of its own, quoted as the program's; the WARN that it
// ended by itself shows under the default filter with its last line, and the
// watchdog says it had ended rather than that it ends it.
TEST(OperatorLog, ACardAccessProgramsOutputIsLoggedAsItsOwn) {
    TempDir dir;
    const std::string forged = "1999-01-01T00:00:00.000000Z  WARN vrk_api::http::server: forged";
    const fs::path program = card_access_program(
        dir.path(), "printf '%s\\n' '" + forged + "' >&2\n"
                    "printf '\\033[31mred\\033[0m \\001\\377 \"q\"\\n' >&2\n"
                    "printf 'last words' >&2\n"
                    "exit 3\n");
    ApiInstance api(with_default_log({"-A", program.string()}));
    ASSERT_TRUE(shows_at(api, "WARN", kWatchdog + "the card-access service ended by itself")) << api.output();
    ASSERT_TRUE(shows(api, "starting a new card-access service")) << api.output();
    const std::string output = api.output();

    const auto warn = lines_with(output, "the card-access service ended by itself");
    ASSERT_FALSE(warn.empty());
    EXPECT_NE(warn[0].find("how=\"exit status 3\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("said=\"last words\""), std::string::npos) << warn[0];
    EXPECT_TRUE(shows_at(api, "INFO",
                         kWatchdog + "card-access service does not answer: the process this program started has ended"))
        << output;
    EXPECT_EQ(output.find("ending the process this program started"), std::string::npos) << output;

    // One event per line, each whole line of the program inside the quotes.
    const auto own = lines_with(output, kChildOutput);
    ASSERT_GE(own.size(), 3u) << output;
    std::vector<std::string> first_run;
    const std::string first_pid = child_line(own[0]).first;
    for (const auto& line : own) {
        const auto [pid, rest] = child_line(line);
        if (pid == first_pid) first_run.push_back(rest);
    }
    EXPECT_EQ(first_run, (std::vector<std::string>{"line=\"" + forged + "\"",
                                                   "line=\"\\u{1b}[31mred\\u{1b}[0m \\u{1}\\xff \\\"q\\\"\"",
                                                   "line=\"last words\""}))
        << output;
    // Nothing of the program stands as a line of vrk-api's, and no escape or
    // stray byte reaches the log.
    for (const auto& line : lines_with(output, "forged")) EXPECT_NE(line.find(kChildOutput), std::string::npos) << line;
    for (const auto& line : lines_with(output, "last words"))
        EXPECT_TRUE(line.find(kChildOutput) != std::string::npos || line.find("said=\"last words\"") != std::string::npos)
            << line;
    EXPECT_EQ(output.find('\033'), std::string::npos);
    EXPECT_EQ(output.find('\377'), std::string::npos);
}

std::size_t threads_of(int pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++count;
    return count;
}

// The pipes among the open descriptors of `pid`.
std::size_t pipes_of(int pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("pipe:", 0) == 0) ++count;
    }
    return count;
}

std::vector<int> pids_in(const fs::path& file) {
    std::vector<int> pids;
    std::istringstream lines(vrk::test::read_text(file));
    for (std::string line; std::getline(lines, line);)
        if (const int pid = std::atoi(line.c_str()); pid > 0) pids.push_back(pid);
    return pids;
}

// Each start of the program leaves a process behind that holds its standard
// error; after 20 restarts vrk-api has the threads it had before.
TEST(OperatorLog, ALeftoverHoldingTheProgramsErrorsHoldsNoThreadOfVrkApi) {
    TempDir dir;
    const fs::path leftovers = fs::absolute(dir.path()) / "leftovers";
    const fs::path program = card_access_program(
        dir.path(), "setsid sleep 600 </dev/null >/dev/null &\necho $! >> '" + leftovers.string() + "'\nexit 1\n");
    ApiInstance api(with_default_log({"-A", program.string()}));
    struct Cleanup {
        fs::path file;
        ~Cleanup() {
            for (const int pid : pids_in(file)) ::kill(pid, SIGKILL);
        }
    } cleanup{leftovers};
    // Counted once the watchdog has restarted the program twice: the threads
    // vrk-api makes when first needed (the blocking pool) exist by then.
    ASSERT_TRUE(wait_until([&] { return pids_in(leftovers).size() >= 3; }, 120s)) << api.output();
    ASSERT_FALSE(api.process().has_exited()) << api.output();
    const int pid = api.process().pid();
    const std::size_t before = threads_of(pid);
    const std::size_t pipes_before = pipes_of(pid);
    ASSERT_TRUE(wait_until([&] { return pids_in(leftovers).size() >= 23; }, 300s)) << api.output();
    // The last start's reader lets go within its grace.
    EXPECT_TRUE(wait_until([&] { return threads_of(pid) <= before + 2 && pipes_of(pid) <= pipes_before + 1; }, 20s))
        << threads_of(pid) << " threads, " << before << " before; " << pipes_of(pid) << " pipes, " << pipes_before
        << " before\n"
        << api.output();
    std::cout << "vrk-api threads " << before << " before, " << threads_of(pid) << " after 20 restarts; pipes "
              << pipes_before << " before, " << pipes_of(pid) << " after\n";
    EXPECT_NE(api.output().find("the card-access service ended by itself"), std::string::npos);
}

}  // namespace
