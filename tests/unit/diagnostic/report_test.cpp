/*
 * Checks the diagnostics report at both ends: the text built from the two check maps, and the file
 * that text goes into. report_text is compared with whole strings, so separators, order and
 * escaping all count. output_html works on real temporary folders and is judged by the outcome it
 * returns and by what the folder holds afterwards.
 */
#include "diagnostic/exporter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diagnostic/utils.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vrk::diagnostic::CheckMap;
using vrk::diagnostic::CheckResult;
using vrk::diagnostic::output_html;
using vrk::diagnostic::OutputOutcome;
using vrk::diagnostic::report_text;

constexpr std::string_view kHead = "<h2>VRK Diagnostics Summary:</h2> ";
// The evidence heading appears even when there are no entries, so a report of two empty maps is
// exactly kHead followed by kMiddle.
constexpr std::string_view kMiddle = " </br> </br>  <h2> VRK Evidence: </h2> ";

// Keys compare as text: DNS-CHECK-10 precedes DNS-CHECK-2 because '1' sorts before '2'. An absent
// message prints as none. Escaping has two steps, first & < > and then quoting, where a quote
// gains a backslash, a backslash doubles and a tab becomes \t; UTF-8 bytes pass unchanged.
TEST(DiagReportTest, TextOfTheMapsInKeyOrder) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, CheckResult>> results;
        std::vector<std::pair<std::string, CheckResult>> evidence;
        std::string text;
    } cases[] = {
        {"empty", {}, {}, std::string(kHead) + std::string(kMiddle)},
        {"worked example",
         {{"DNS-CHECK-0", {"h", "DNS is reachable", true}}},
         {{"processes", {"Processes Found", "vrk-api;vrk-reg", true}}},
         std::string(kHead) + " </br> DNS-CHECK-0-\"[DNS-CHECK-0] ==> DNS is reachable\"" + std::string(kMiddle) +
             "  </br> processes-\"[processes] ==> vrk-api;vrk-reg\""},
        {"key order, not insertion order; no message",
         {{"process::Pid(7)", {"s", "7::x", true}},
          {"DNS-CHECK-10", {"s", std::nullopt, false}},
          {"DNS-CHECK-2", {"s", "DNS is NOT reachable", false}}},
         {},
         std::string(kHead) + " </br> DNS-CHECK-10-\"[DNS-CHECK-10] ==> none\"" +
             " </br> DNS-CHECK-2-\"[DNS-CHECK-2] ==> DNS is NOT reachable\"" +
             " </br> process::Pid(7)-\"[process::Pid(7)] ==> 7::x\"" + std::string(kMiddle)},
        {"names from outside: &<> escaped, then the quoted form",
         {{"process::\"<b>sb&\\\"q\\\"\xC3\xA9</b>\"", {"s", "<b>sb&\"q\"\xC3\xA9</b>", false}}},
         {{"processes", {"s", "a\\b\tc", true}}},
         std::string(kHead) + " </br> process::\"&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;\"-" +
             "\"[process::\\\"&lt;b&gt;sb&amp;\\\\\\\"q\\\\\\\"\xC3\xA9&lt;/b&gt;\\\"] ==> "
             "&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;\"" +
             std::string(kMiddle) + "  </br> processes-\"[processes] ==> a\\\\b\\tc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckMap results;
        CheckMap evidence;
        // Entries go in as the row lists them, so the sorted output cannot come from the input
        // order.
        for (const auto& [k, v] : c.results) results.entries.insert_or_assign(k, v);
        for (const auto& [k, v] : c.evidence) evidence.entries.insert_or_assign(k, v);
        EXPECT_EQ(report_text(results, evidence), c.text);
    }
}

TEST(DiagReportTest, ReplacesTheReportWholeAndNeverWritesThroughALink) {
    vrk::test::TempDir dir;
    const auto report = dir / "vrk-diagnostics-output.html";
    // The old text is far longer than "short", so writing over it without cutting the file would
    // leave a tail of x.
    vrk::test::write_text(report, std::string(5000, 'x'));
    EXPECT_EQ(output_html(dir.path(), "short").status, OutputOutcome::Status::written);
    EXPECT_EQ(vrk::test::read_text(report), "short");

    // A link in its place is replaced; what it pointed to stays as it was.
    const auto target = dir / "elsewhere.txt";
    vrk::test::write_text(target, "keep me");
    fs::remove(report);
    fs::create_symlink(target, report);
    EXPECT_EQ(output_html(dir.path(), "new report").status, OutputOutcome::Status::written);
    // Opening the link for writing would have changed its target. The link itself must give way to
    // a plain file.
    EXPECT_FALSE(fs::is_symlink(report));
    EXPECT_EQ(vrk::test::read_text(report), "new report");
    EXPECT_EQ(vrk::test::read_text(target), "keep me");

    // Permissions of a plain create: 0666 less the umask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    // The umask can only be read by setting it, hence the pair of calls above. With a mask of 022
    // the expected mode is 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(DiagReportTest, AReportThatCannotBeCreatedIsPassedOver) {
    vrk::test::TempDir dir;
    // The folder "missing" does not exist. The error must say so, and the folder must not be
    // created on the way.
    const auto outcome = output_html(dir / "missing", "report");
    EXPECT_EQ(outcome.status, OutputOutcome::Status::not_opened);
    EXPECT_EQ(outcome.error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DiagReportTest, AFolderOfThatNameIsPassedOver) {
    vrk::test::TempDir dir;
    fs::create_directory(dir / "vrk-diagnostics-output.html");
    EXPECT_EQ(output_html(dir.path(), "report").status, OutputOutcome::Status::not_opened);
    EXPECT_TRUE(fs::is_directory(dir / "vrk-diagnostics-output.html"));
    // Nothing may be written inside the folder that holds the report's name.
    EXPECT_TRUE(fs::is_empty(dir.path() / "vrk-diagnostics-output.html"));
}

}  // namespace
