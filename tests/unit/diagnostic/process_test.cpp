/*
 * Checks how the diagnostics choose the process names to look for and how a process table becomes
 * report entries. The configured names form a lookup list; record_processes matches such a list
 * against a table and fills two maps, one of results and one of evidence. The table is built by
 * hand, so no outcome depends on what runs on the machine.
 */
#include "diagnostic/process.hpp"

#include <gtest/gtest.h>

namespace {

using vrk::diagnostic::CheckMap;
using vrk::diagnostic::CheckResult;
using vrk::diagnostic::Entries;
using vrk::diagnostic::ProcessEntry;
using vrk::diagnostic::YamlConfig;

// An absent name and an empty one vanish alike, as the second row shows with reg and sandbox.
// Repeats survive: "x" as both api and reg gives two entries.
TEST(DiagProcessTest, LookupListDropsEmptyAndAbsentNamesKeepingOrderAndRepeats) {
    const struct {
        std::string api;
        std::optional<std::string> reg, sandbox;
        std::vector<std::string> list;
    } cases[] = {
        {"vrk-api", "vrk-reg", "vrk-sandbox-service", {"vrk-api", "vrk-reg", "vrk-sandbox-service"}},
        {"vrk-api", std::nullopt, "", {"vrk-api"}},
        {"", std::nullopt, std::nullopt, {}},
        {"x", "x", std::nullopt, {"x", "x"}},
    };
    for (const auto& c : cases) {
        YamlConfig config;
        config.proc_api = c.api;
        config.proc_reg = c.reg;
        config.proc_sandbox = c.sandbox;
        EXPECT_EQ(vrk::diagnostic::lookup_list(config), c.list);
    }
}

// A found process is keyed by pid, a missing one by its quoted name. So pids 10 and 12 give two
// entries for one name, while "gone" listed twice collapses into one. Evidence gains a name per
// match, so one process looked up twice reads "vrk-ap;vrk-ap"; with no match it has no entry.
TEST(DiagProcessTest, RecordsRunningAndMissingProcessesByExactName) {
    const std::vector<ProcessEntry> table = {
        {10, "vrk-api", {}}, {11, "VRK-REG", {}}, {12, "vrk-api", {}}, {13, "vrk-api.exe", {}}, {14, "vrk-ap", {}}};
    const struct {
        const char* name;
        std::vector<std::string> lookup;
        Entries results;
        Entries evidence;
    } cases[] = {
        {"two instances, one name missing, case counts",
         {"vrk-api", "vrk-reg"},
         {{"process::Pid(10)", {"process::\"vrk-api\" is running", "10::vrk-api", true}},
          {"process::Pid(12)", {"process::\"vrk-api\" is running", "12::vrk-api", true}},
          {"process::\"vrk-reg\"", {"process::\"vrk-reg\" is NOT RUNNING", "vrk-reg", false}}},
         {{"processes", {"Processes Found", "vrk-api;vrk-api", true}}}},
        {"a name listed twice and not running: one entry",
         {"gone", "gone"},
         {{"process::\"gone\"", {"process::\"gone\" is NOT RUNNING", "gone", false}}},
         {}},
        {"a found name listed again: no not-running entry",
         {"vrk-ap", "vrk-ap"},
         {{"process::Pid(14)", {"process::\"vrk-ap\" is running", "14::vrk-ap", true}}},
         {{"processes", {"Processes Found", "vrk-ap;vrk-ap", true}}}},
        {"nothing to look for", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckMap results;
        CheckMap evidence;
        vrk::diagnostic::record_processes(c.lookup, table, results, evidence);
        EXPECT_EQ(results.entries, c.results);
        EXPECT_EQ(evidence.entries, c.evidence);
    }
}

}  // namespace
