// The sanitizer checks of the programs the tests start: which report files
// fail a test, which ends of a process count as abnormal, and, in a sanitizer
// build, that vrk-api, the simulator it starts and a simulator started
// directly all get the options that send their reports to the test's folder.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/sanitizer_reports.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sanitizers = vrk::test::sanitizers;
using nlohmann::json;
using vrk::test::TempDir;

// The variables of a running process, from /proc.
std::map<std::string, std::string> environment_of(int pid) {
    const std::string text = vrk::test::read_text("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        const auto equals = entry.find('=');
        if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
        start = end + 1;
    }
    return env;
}

// The options send reports to `folder` and read the suppressions file.
void expect_options_for(const std::map<std::string, std::string>& env, const fs::path& folder) {
    const std::string log_path = "log_path=\"" + (folder / "asan").string() + "\"";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(env.contains(name));
        EXPECT_NE(env.at(name).find(log_path), std::string::npos) << env.at(name);
    }
    const auto supp = sanitizers::leak_suppressions();
    ASSERT_TRUE(fs::is_regular_file(supp)) << supp;
    EXPECT_NE(env.at("LSAN_OPTIONS").find("suppressions=\"" + supp.string() + "\""), std::string::npos)
        << env.at("LSAN_OPTIONS");
}

TEST(SanitizerReports, OnlyAReportWithContentFailsTheTest) {
    TempDir dir;
    vrk::test::write_text(dir / "asan.111", "");
    vrk::test::write_text(dir / "asan.222", "==222==ERROR: LeakSanitizer: detected memory leaks\n");
    vrk::test::write_text(dir / "asan-notes.333", "not a report");

    EXPECT_NONFATAL_FAILURE(sanitizers::check_reports(dir.path(), "vrk-api"), "LeakSanitizer: detected");
    EXPECT_NONFATAL_FAILURE(sanitizers::check_reports(dir.path(), "the simulator", 222),
                            "sanitizer report from the simulator");
    // The empty report of 111 and the report of another process pass.
    sanitizers::check_reports(dir.path(), "the simulator", 111);
    sanitizers::check_reports(dir.path(), "the simulator", 333);
    EXPECT_EQ(sanitizers::report_files(dir.path()).size(), 2u);
}

TEST(SanitizerReports, AReportInTheOutputFailsTheTest) {
    const std::string ubsan =
        "INFO start\nsrc/x.cpp:89:49: runtime error: member call on misaligned address\n    #0 0x1 in f\n";
    EXPECT_NONFATAL_FAILURE(sanitizers::check_output(ubsan, "vrk-api"), "src/x.cpp:89:49: runtime error");
    EXPECT_NONFATAL_FAILURE(sanitizers::check_output("==7==ERROR: AddressSanitizer: heap-use-after-free", "vrk-api"),
                            "heap-use-after-free");
    sanitizers::check_output("INFO API started on localhost:1\nWARN no card: error\n", "vrk-api");
}

TEST(SanitizerReports, AnEndIsAbnormalUnlessTheCodeIsZeroExpectedOrTheSignalOurs) {
    const struct {
        const char* name;
        int status;
        bool code_read;
        std::vector<int> sent;
        const char* abnormal;  // part of the sentence; empty when the end is sound
    } cases[] = {
        {"exit 0", W_EXITCODE(0, 0), false, {}, ""},
        {"exit 0 after our SIGTERM", W_EXITCODE(0, 0), false, {SIGTERM}, ""},
        {"code no test took", W_EXITCODE(23, 0), false, {}, "exited with code 23"},
        {"code the test took", W_EXITCODE(7, 0), true, {}, ""},
        {"our SIGTERM", W_EXITCODE(0, SIGTERM), false, {SIGTERM}, ""},
        {"a SIGTERM from elsewhere", W_EXITCODE(0, SIGTERM), false, {}, "ended by signal 15"},
        {"a crash after our SIGTERM", W_EXITCODE(0, SIGSEGV), true, {SIGTERM}, "ended by signal 11"},
        {"the SIGKILL a test sent", W_EXITCODE(0, SIGKILL), true, {SIGKILL}, ""},
        {"an abort", W_EXITCODE(0, SIGABRT), false, {SIGTERM}, "ended by signal 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto end = sanitizers::abnormal_end(c.status, c.code_read, c.sent);
        if (*c.abnormal == '\0')
            EXPECT_EQ(end, "");
        else
            EXPECT_NE(end.find(c.abnormal), std::string::npos) << end;
    }
}

TEST(SanitizerReports, ADirectlyStartedSimulatorReportsIntoItsFolder) {
    if (!sanitizers::kEnabled) GTEST_SKIP() << "not a sanitizer build";
    TempDir dir;
    vrk::test::write_atomically(dir / "scenario.json", json{{"readers", json::array()}}.dump());
    vrk::test::SimProcess sim(dir, {{"VRK_SIM_SCENARIO", (dir / "scenario.json").string()}});
    ASSERT_TRUE(sim.wait_listening());
    expect_options_for(environment_of(sim.pid()), dir.path());
}

TEST(SanitizerReports, VrkApiAndTheSimulatorItStartsReportIntoTheUserFolder) {
    if (!sanitizers::kEnabled) GTEST_SKIP() << "not a sanitizer build";
    vrk::test::ApiInstance api({.scenario = {{"readers", json::array()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    expect_options_for(environment_of(api.process().pid()), api.folder());
    // The record is read while the simulator may be writing it.
    json record;
    ASSERT_TRUE(vrk::test::wait_until([&] {
        record = api.sim_record();
        return record.is_object() && record.value("listening", false) && record.contains("pid");
    })) << record.dump();
    expect_options_for(environment_of(record["pid"].get<int>()), api.folder());
    // Stops between two watchdog calls (every 3 s): the start-up check and the
    // first watchdog call are answered. Stopping while a card-access call is in
    // flight is the case below.
    ASSERT_TRUE(vrk::test::wait_until([&] { return api.journal_all().size() >= 2; })) << api.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Stopping vrk-api right after it has started, while its first card-access
// call (the start-up check of the service) may still be in flight: the call's
// completion must not reach the event loop once it is gone.
TEST(SanitizerReports, StoppingDuringTheFirstCardCallIsClean) {
    for (int i = 0; i < 5; ++i) {
        vrk::test::ApiInstance api({.scenario = {{"readers", json::array()}}});
        ASSERT_NE(api.port(), 0) << api.output();
    }
}

}  // namespace
