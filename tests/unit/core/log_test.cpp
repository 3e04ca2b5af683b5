/*
 * Tests the logger from filter to sink: which events are admitted, how a line is laid out, and how
 * queued lines reach a dated file or standard output. An event passes the filter, takes the prefix
 * of the spans open on its thread, and goes into a bounded queue that a writer empties. Filter and
 * sink are shared by the whole process, so the fixture resets both around each of its tests. Tests
 * read the output only after flush or shutdown, since a queued line need not be written yet.
 * Temporary folders keep the files of different tests apart.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include "core/source_location.hpp"
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace vlog = vrk::log;
using vrk::log::Level;

namespace {

// Log files are named after this, as in "vrk-test.log." followed by the UTC date.
constexpr std::string_view kProgram = "vrk-test";

// VRK_TEST_TMP wins when it is set and not empty; otherwise the system's temporary folder is used.
fs::path test_root() {
    if (const char* env = std::getenv("VRK_TEST_TMP"); env && *env) return env;
    return fs::temp_directory_path();
}

// A fresh folder under the test root, removed at the end.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        // The process id keeps test programs running at the same time apart, and the counter
        // separates folders within one process, even when they are made on several threads.
        path_ = test_root() / fmt::format("log_test_{}_{}", ::getpid(), counter.fetch_add(1));
        // Process ids are reused, so a folder left by an earlier run that ended early may bear the
        // same name; its old lines would upset the line counts.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program; a failed removal is ignored.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Today's date in UTC as YYYY-MM-DD, the form used both in log file names and at the start of each
// line's stamp.
std::string utc_date() {
    using namespace std::chrono;
    // system_clock counts in UTC, so rounding down to whole days gives the UTC date whatever the
    // local time zone.
    const year_month_day ymd{floor<days>(system_clock::now())};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

// Gives an empty list when the file can't be opened, so callers check the size before they index.
std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    // Binary mode leaves line ends untouched, so a stray carriage return would show up in the
    // comparison.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// All lines of all log files in `folder` (one file, except around midnight UTC).
std::vector<std::string> read_log(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    // Directory order is unspecified. The names differ only in their ISO date, so sorting by name
    // puts the older day first and keeps the lines in time order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
        auto more = read_lines(f);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

// The part of a line after its time stamp and level.
std::string body(const std::string& line) {
    // The stamp is 10 for the date, 1 for T, 8 for the time, 7 for the point and microseconds and
    // 1 for Z, which makes 27. Levels are padded to five columns, so the rest starts at 34 for
    // INFO and ERROR alike.
    constexpr std::size_t kPrefix = 27 + 1 + 5 + 1;  // stamp, space, level, space
    // substr throws when the start lies past the end, so a line that is too short gives an empty
    // string and fails the comparison instead.
    return line.size() >= kPrefix ? line.substr(kPrefix) : std::string();
}

// Each test starts and ends with the default filter and no sink.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops a sink that a test outside this fixture may have left running, before the filter
        // goes back to its default.
        vlog::shutdown();
        vlog::set_filter(vlog::kDefaultFilter);
    }
    void TearDown() override {
        vlog::shutdown();
        vlog::set_filter(vlog::kDefaultFilter);
    }
    // Starts the file sink, runs `body`, stops the sink and returns the lines written.
    template <class F>
    std::vector<std::string> capture(F&& fn) {
        // Declared first so that it outlives the sink: the folder is removed only after the
        // returned lines have been read into memory.
        TempFolder folder;
        vlog::init_daily_file(folder.path(), std::string(kProgram));
        fn();
        // Shutdown writes out what is still queued, so it has to come before the folder is read.
        vlog::shutdown();
        return read_log(folder.path());
    }
};

// ---------------------------------------------------------------------------

struct FilterCase {
    // One question to the filter: with this filter text set, is an event of this target and level
    // admitted?
    std::string_view filter;
    std::string_view target;
    Level level;
    bool expected;
};

TEST(LogFilterTest, AdmitsByMostSpecificDirective) {
    // The longest matching directive decides, and a match must end at a "::" boundary. With
    // "vrk_api=debug,vrk_api::commons=warn", vrk_api::commons::utils at Info meets warn and is
    // refused, while vrk_api::commonsx falls back to vrk_api=debug and passes at Debug. Where no
    // directive matches and no bare level is given, the event is refused.
    const FilterCase cases[] = {
        // The default filter.
        {vlog::kDefaultFilter, "vrk_api::commons::utils", Level::Info, true},
        {vlog::kDefaultFilter, "vrk_api::commons::utils", Level::Error, true},
        {vlog::kDefaultFilter, "vrk_api::commons::utils", Level::Debug, false},
        {vlog::kDefaultFilter, "vrk_api", Level::Warn, true},
        {vlog::kDefaultFilter, "vrk_api", Level::Debug, false},
        {vlog::kDefaultFilter, "vrk_reg", Level::Error, false},
        {vlog::kDefaultFilter, "vrk_reg::x", Level::Info, false},
        {vlog::kDefaultFilter, "vrk_apix", Level::Error, false},
        {vlog::kDefaultFilter, "vrk_api_x::y", Level::Error, false},
        {vlog::kDefaultFilter, "vrk", Level::Error, false},
        {vlog::kDefaultFilter, "none", Level::Trace, true},  // a bare word is a target at every level
        // The most specific target wins, whatever the order.
        {"vrk_api=debug,vrk_api::commons=warn", "vrk_api::modules", Level::Debug, true},
        {"vrk_api=debug,vrk_api::commons=warn", "vrk_api::commons", Level::Info, false},
        {"vrk_api=debug,vrk_api::commons=warn", "vrk_api::commons::utils", Level::Info, false},
        {"vrk_api=debug,vrk_api::commons=warn", "vrk_api::commons::utils", Level::Warn, true},
        {"vrk_api=debug,vrk_api::commons=warn", "vrk_api::commonsx", Level::Debug, true},
        {"vrk_api::commons=warn,vrk_api=debug", "vrk_api::commons::utils", Level::Info, false},
        {"vrk_api::commons=warn,vrk_api=debug", "vrk_api::modules", Level::Debug, true},
        {"vrk_api=info,vrk_api::commons=off", "vrk_api::commons", Level::Error, false},
        // A bare level sets the default for everything else.
        {"debug", "anything::at::all", Level::Debug, true},
        {"debug", "anything::at::all", Level::Trace, false},
        {"warn,vrk_api=trace", "vrk_reg", Level::Warn, true},
        {"warn,vrk_api=trace", "vrk_reg", Level::Info, false},
        {"warn,vrk_api=trace", "vrk_api::x", Level::Trace, true},
        {"error,vrk_api=off", "vrk_api", Level::Error, false},
        {"error,vrk_api=off", "other", Level::Error, true},
        {"trace,off", "other", Level::Error, false},  // the later bare level wins
        // Letter case of level names does not matter; target names keep theirs.
        {"DeBuG", "x", Level::Debug, true},
        {"vrk_api=INFO", "vrk_api::a", Level::Info, true},
        {"vrk_api=Warn", "vrk_api::a", Level::Info, false},
        {"VRK_API=info", "vrk_api", Level::Info, false},
        // Blanks around pieces and empty pieces are ignored.
        {" vrk_api = debug ,, ", "vrk_api::a", Level::Debug, true},
        // The later directive for the same target wins.
        {"vrk_api=info,vrk_api=error", "vrk_api", Level::Warn, false},
        // Malformed directives are skipped; the rest still count.
        {"vrk_api=verbose,vrk_reg=debug", "vrk_api", Level::Error, false},
        {"vrk_api=verbose,vrk_reg=debug", "vrk_reg", Level::Debug, true},
        {"=info,vrk_reg=info", "vrk_reg", Level::Info, true},
        {"=info", "", Level::Error, false},
        {"vrk_api=info=debug", "vrk_api", Level::Error, false},
        {"vrk api=info", "vrk", Level::Error, false},
        {"vrk_api[span]=info", "vrk_api", Level::Error, false},
        {"vrk_api=", "vrk_api", Level::Error, false},
        {"", "vrk_api", Level::Error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("filter \"{}\", target \"{}\", level {}", c.filter, c.target,
                                 vlog::level_name(c.level)));
        // Each call replaces the whole filter, so no directive carries over from the case before.
        vlog::set_filter(c.filter);
        EXPECT_EQ(vlog::enabled(c.target, c.level), c.expected);
    }
    // This test doesn't use the fixture, so it has to put the shared filter back itself.
    vlog::set_filter(vlog::kDefaultFilter);
}

TEST(LogLevelTest, Names) {
    // The names come without padding; the column alignment seen in log lines is added when the
    // line is built.
    EXPECT_EQ(vlog::level_name(Level::Trace), "TRACE");
    EXPECT_EQ(vlog::level_name(Level::Debug), "DEBUG");
    EXPECT_EQ(vlog::level_name(Level::Info), "INFO");
    EXPECT_EQ(vlog::level_name(Level::Warn), "WARN");
    EXPECT_EQ(vlog::level_name(Level::Error), "ERROR");
}

// ---------------------------------------------------------------------------

using LogLineTest = LogFixture;

TEST_F(LogLineTest, FormatsStampLevelTargetMessageAndFields) {
    // The default filter would drop the Debug and Trace events, and the count of five would fail.
    vlog::set_filter("vrk_api=trace");
    const auto lines = capture([] {
        vlog::event("vrk_api::t", Level::Info, "hello", {{"a", "1"}, {"b", vlog::quoted("x y")}});
        vlog::event("vrk_api::t", Level::Warn, "careful");
        vlog::event("vrk_api::t", Level::Error, "broken");
        vlog::event("vrk_api::t", Level::Debug, "detail");
        // With an empty message the fields follow the target directly, with no second space
        // between them.
        vlog::event("vrk_api::t", Level::Trace, "", {{"k", "v"}});
    });
    // An assertion rather than an expectation, because the checks below index into the list and
    // must not run when it is short.
    ASSERT_EQ(lines.size(), 5u);
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z .*)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    // Cut right after the stamp to show the padding: one separating space plus one that fills INFO
    // to five columns. ERROR already fills them and keeps only the separator.
    EXPECT_EQ(lines[0].substr(27), "  INFO vrk_api::t: hello a=1 b=\"x y\"");
    EXPECT_EQ(lines[1].substr(27), "  WARN vrk_api::t: careful");
    EXPECT_EQ(lines[2].substr(27), " ERROR vrk_api::t: broken");
    EXPECT_EQ(lines[3].substr(27), " DEBUG vrk_api::t: detail");
    EXPECT_EQ(lines[4].substr(27), " TRACE vrk_api::t: k=v");
    EXPECT_EQ(lines[0].substr(0, 10), utc_date().substr(0, 10));
}

TEST_F(LogLineTest, WritesOnlyAdmittedEvents) {
    // Runs under the default filter set by the fixture. The three refusals have different causes:
    // a level too low, a target without a directive, and a target that merely begins with the same
    // letters.
    const auto lines = capture([] {
        vlog::event("vrk_api::a", Level::Debug, "not admitted");
        vlog::event("vrk_reg", Level::Error, "not admitted");
        vlog::event("vrk_apix", Level::Error, "not admitted");
        vlog::event("vrk_api::a", Level::Info, "admitted");
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api::a: admitted");
}

TEST_F(LogLineTest, PrefixesOpenAdmittedSpansOutermostFirst) {
    vlog::set_filter("vrk_api=info");
    const auto lines = capture([] {
        {
            // Lives only in this block, so its name must be on the first line and gone from the
            // two that follow.
            vlog::Span response("vrk_api::commons::utils", "error_response", Level::Info,
                               {{"self", "ReaderNotFound"}});
            vlog::event("vrk_api::commons::utils", Level::Error, "Response status 404");
        }
        vlog::Span outer("vrk_api::modules", "read_address", Level::Info, {{"reader", "r1"}, {"n", "2"}});
        {
            // This span and the next are open while "inside" is logged but fail the filter, one by
            // level and one by target. They must leave no trace in the prefix, which reads
            // read_address then g_sign.
            vlog::Span hidden_level("vrk_api::modules", "detail", Level::Debug);
            vlog::Span hidden_target("vrk_reg", "elsewhere");
            vlog::Span inner("vrk_api::modules", "g_sign");
            vlog::event("vrk_api::x", Level::Info, "inside");
        }
        vlog::event("vrk_api::x", Level::Info, "after inner");
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(body(lines[0]),
              "error_response{self=ReaderNotFound}: vrk_api::commons::utils: Response status 404");
    EXPECT_EQ(body(lines[1]), "read_address{reader=r1 n=2}:g_sign: vrk_api::x: inside");
    EXPECT_EQ(body(lines[2]), "read_address{reader=r1 n=2}: vrk_api::x: after inner");
}

TEST_F(LogLineTest, SpanClosingOutOfOrderRemovesOnlyItself) {
    const auto lines = capture([] {
        // Held by pointers so that the spans can end in an order that plain scopes would not
        // allow.
        auto a = std::make_unique<vlog::Span>("vrk_api", "a");
        auto b = std::make_unique<vlog::Span>("vrk_api", "b");
        auto c = std::make_unique<vlog::Span>("vrk_api", "c");
        // Ending b from the middle leaves a:c. Ending a then leaves c, and d opens behind it as
        // c:d, so a span takes out its own entry and not simply the last one.
        b.reset();
        vlog::event("vrk_api", Level::Info, "1");
        a.reset();
        vlog::event("vrk_api", Level::Info, "2");
        auto d = std::make_unique<vlog::Span>("vrk_api", "d");
        vlog::event("vrk_api", Level::Info, "3");
        c.reset();
        d.reset();
        vlog::event("vrk_api", Level::Info, "4");
    });
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(body(lines[0]), "a:c: vrk_api: 1");
    EXPECT_EQ(body(lines[1]), "c: vrk_api: 2");
    EXPECT_EQ(body(lines[2]), "c:d: vrk_api: 3");
    EXPECT_EQ(body(lines[3]), "vrk_api: 4");
}

TEST_F(LogLineTest, SpansBelongToTheirThread) {
    const auto lines = capture([] {
        vlog::Span mine("vrk_api", "main_span");
        // Joined at once, so this line is queued before the next and the order of the two is
        // fixed. The new thread starts without spans although main_span is open on the thread that
        // made it.
        std::thread([] { vlog::event("vrk_api", Level::Info, "other thread"); }).join();
        vlog::event("vrk_api", Level::Info, "this thread");
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "vrk_api: other thread");
    EXPECT_EQ(body(lines[1]), "main_span: vrk_api: this thread");
}

TEST_F(LogLineTest, KeepsEveryEventOnOneLine) {
    const auto lines = capture([] {
        // The literal is split after \x85 because a hex escape takes in every hex digit that
        // follows, and the f would become part of it. Line breaks, the escape character, U+0085
        // and U+2028 must come out escaped, while the tab stays as it is.
        vlog::event("vrk_api", Level::Info, "a\nb\r\nc\x1b[2Jd\te\xC2\x85" "f\xE2\x80\xA8g",
                   {{"v", "x\ny"}});
        // Span fields go into the prefix of later lines, so a line break there would split those
        // lines too and needs the same escaping.
        vlog::Span s("vrk_api", "s", Level::Info, {{"f", "1\n2"}});
        vlog::event("vrk_api", Level::Info, "end");
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "vrk_api: a\\nb\\r\\nc\\u{1b}[2Jd\te\\u{85}f\\u{2028}g v=x\\ny");
    EXPECT_EQ(body(lines[1]), "s{f=1\\n2}: vrk_api: end");
}

// Events logged while no sink is running are discarded and not kept for the next one, so just the
// middle event reaches the file.
TEST_F(LogLineTest, NothingIsWrittenWithoutSink) {
    vlog::event("vrk_api", Level::Error, "before any sink");
    vlog::flush();  // returns at once: nothing queued
    const auto lines = capture([] { vlog::event("vrk_api", Level::Error, "with sink"); });
    vlog::event("vrk_api", Level::Error, "after shutdown");
    vlog::flush();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: with sink");
}

// ---------------------------------------------------------------------------

using LogDailyFileTest = LogFixture;

TEST_F(LogDailyFileTest, WritesDatedFileInCreatedFolderAfterFlush) {
    TempFolder root;
    const auto folder = root.path() / "user" / "logs";  // missing: created
    // The date is taken before and after the write because midnight UTC may fall between them; the
    // file name may carry either one.
    const auto before = utc_date();
    vlog::init_daily_file(folder, "vrk-api");
    vlog::event("vrk_api", Level::Info, "API started on 127.0.0.1:1");
    vlog::flush();
    const auto after = utc_date();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(names.back() == "vrk-api.log." + before || names.back() == "vrk-api.log." + after)
        << names.back();
    // Visible before shutdown: flush waited for the writer.
    const auto lines = read_log(folder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: API started on 127.0.0.1:1");
}

TEST_F(LogDailyFileTest, AppendsToTheFileOfTheDay) {
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "first run");
    vlog::shutdown();
    // The second start on the same day finds the file already there and must add to it; opening it
    // afresh would lose "first run".
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "second run");
    vlog::shutdown();
    const auto lines = read_log(folder.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body(lines[0]), "vrk_api: first run");
    EXPECT_EQ(body(lines[1]), "vrk_api: second run");
}

TEST_F(LogDailyFileTest, ReinitialisingReplacesTheSink) {
    TempFolder a;
    TempFolder b;
    vlog::init_daily_file(a.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "to a");
    // Started without a shutdown in between. The line queued for the first folder must still be
    // written there, and neither file may receive the other's line.
    vlog::init_daily_file(b.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "to b");
    vlog::shutdown();
    const auto in_a = read_log(a.path());
    const auto in_b = read_log(b.path());
    ASSERT_EQ(in_a.size(), 1u);
    ASSERT_EQ(in_b.size(), 1u);
    EXPECT_EQ(body(in_a[0]), "vrk_api: to a");
    EXPECT_EQ(body(in_b[0]), "vrk_api: to b");
}

TEST_F(LogDailyFileTest, RefusesBadProgramAndUnusableFolderKeepingTheSink) {
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    // The program name becomes part of a file name, so an empty name, the dot names and names with
    // either kind of slash are refused before the running sink is touched.
    for (const char* program : {"", ".", "..", "../x", "a/b", "a\\b"}) {
        SCOPED_TRACE(program);
        EXPECT_THROW(vlog::init_daily_file(folder.path(), program), std::invalid_argument);
    }
    const auto blocker = folder.path() / "not-a-folder";
    // The temporary stream closes at the end of this statement, so a regular file stands here when
    // the next line tries to use it as a folder.
    std::ofstream(blocker) << "x";
    // No folder can be created below a regular file, so the start fails with a system error, and
    // the earlier sink must stay in place.
    EXPECT_THROW(vlog::init_daily_file(blocker / "logs", "vrk-api"), std::system_error);
    vlog::event("vrk_api", Level::Info, "still here");
    vlog::shutdown();
    // Reads the one log file by name, since read_log would also take in the blocker file and count
    // its "x" as a line.
    const auto lines = read_lines(folder.path() / (std::string(kProgram) + ".log." + utc_date()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: still here");
}

TEST_F(LogDailyFileTest, ShutdownTwiceIsHarmless) {
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "one");
    vlog::shutdown();
    // With the sink already gone, the second shutdown and the flush after it must return without
    // waiting and leave the written line as it is.
    vlog::shutdown();
    vlog::flush();
    EXPECT_EQ(read_log(folder.path()).size(), 1u);
}

TEST_F(LogDailyFileTest, ProcessExitWritesQueuedLines) {
    // The child runs this test alone in a fresh run of the program: a child
    // merely forked from a program whose earlier tests started threads (the
    // blocking pool) would, at exit, join threads it does not have. That run
    // goes through this body again: it takes the parent's folder from the
    // environment instead of making its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kFolderVariable = "VRK_LOG_TEST_EXIT_FOLDER";
    // Filled only in the parent, so just one process owns the folder and removes it, after the
    // lines have been read.
    std::optional<TempFolder> own;
    fs::path folder;
    if (const char* inherited = std::getenv(kFolderVariable)) {
        folder = inherited;
    } else {
        // The variable is set before the child starts, which is how the child's run of this body
        // finds the folder and takes the other branch.
        own.emplace();
        folder = own->path();
        ::setenv(kFolderVariable, folder.c_str(), 1);
    }
    // The statement runs in the child alone; the parent waits for it and checks the exit code.
    // Because the writer is held, the line can reach the file only through the work done at
    // process exit.
    EXPECT_EXIT(
        {
            vlog::init_daily_file(folder, std::string(kProgram));
            vlog::hold_writer_for_testing(true);  // still queued when exit begins
            vlog::event("vrk_api", Level::Info, "last words");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(kFolderVariable);
    // The child has ended by now, so whatever it managed to write is complete, and the parent
    // reads it from the shared folder.
    const auto lines = read_log(folder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: last words");
}

TEST_F(LogDailyFileTest, StandardOutputSink) {
    ::testing::internal::CaptureStdout();
    vlog::init_stdout();
    vlog::event("vrk_api", Level::Warn, "=== DEBUG MODE ===");
    // Shutdown comes before the capture is collected; a line still in the queue would be missing
    // from the text.
    vlog::shutdown();
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  WARN vrk_api: === DEBUG MODE ===\n"), std::string::npos) << out;
}

TEST_F(LogDailyFileTest, ConsoleFormatNumbersThreadsAndShowsSourceLines) {
    // A bare level covers targets of any name, so vrk_diagnostics and vrk_http pass without
    // directives of their own.
    vlog::set_filter("info");
    ::testing::internal::CaptureStdout();
    vlog::init_stdout(vlog::LineFormat::console);
    // Taken once and handed to the event_at calls, so the number to expect in the output is known
    // without writing it into the test.
    const auto here = vrk::SourceLocation::current();
    {
        vlog::Span run("vrk_diagnostics", "resolve_hosts");
        vlog::Span host("vrk_diagnostics", "diag_resolve_host", Level::Info, {{"host", vlog::quoted("a b")}});
        vlog::event_at(here, "vrk_diagnostics::diagnostic::network", Level::Info, "found");
    }
    // Joined before the main thread goes on, which fixes the line order. Its line carries
    // ThreadId(02), while both lines of the main thread carry 01. Logged through plain event, it
    // shows no source line.
    std::thread([] { vlog::event("vrk_http", Level::Warn, "elsewhere"); }).join();
    // Below the info level, so it adds nothing and three lines remain.
    vlog::event_at(here, "vrk_diagnostics", Level::Debug, "not shown");
    vlog::event_at(here, "vrk_diagnostics", Level::Error, "[k]: m");
    vlog::shutdown();
    const auto out = ::testing::internal::GetCapturedStdout();
    // The group takes everything after the stamp and one space, so the level keeps its padding: "
    // INFO" but "ERROR".
    const std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (.*))");
    std::vector<std::string> bodies;
    std::istringstream in(out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;  // no colour: standard output is no terminal here
        bodies.push_back(m[1]);
    }
    const auto n = std::to_string(here.line());
    ASSERT_EQ(bodies.size(), 3u) << out;
    EXPECT_EQ(bodies[0], " INFO ThreadId(01) resolve_hosts:diag_resolve_host{host=\"a b\"}: "
                         "vrk_diagnostics::diagnostic::network: " + n + ": found");
    EXPECT_EQ(bodies[1], " WARN ThreadId(02) vrk_http: elsewhere");
    EXPECT_EQ(bodies[2], "ERROR ThreadId(01) vrk_diagnostics: " + n + ": [k]: m");

    // The plain format is back with the next plain sink.
    ::testing::internal::CaptureStdout();
    // Without an argument the sink goes back to the plain layout, and the line shows neither
    // thread nor source line even though event_at is given one.
    vlog::init_stdout();
    vlog::event_at(here, "vrk_api", Level::Warn, "plain");
    vlog::shutdown();
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("  WARN vrk_api: plain\n"), std::string::npos);
}

// ---------------------------------------------------------------------------

using LogQueueTest = LogFixture;

TEST_F(LogQueueTest, DropsNewLinesWhenFullWithoutBlocking) {
    constexpr std::size_t kExtra = 25;
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::hold_writer_for_testing(true);  // the writer takes nothing: the queue fills
    // The counter keeps running through the whole process, so the test compares differences and
    // not the total.
    const auto dropped_before = vlog::dropped_lines();
    // Numbering the events shows which ones survive. With capacity N, events 0 to N-1 fill the
    // queue and the last 25 are dropped, so it's the newest lines that give way and not the
    // oldest. The loop must also finish while the writer is held, which shows that a full queue
    // doesn't block the caller.
    for (std::size_t i = 0; i < vlog::kQueueCapacity + kExtra; ++i) {
        vlog::event("vrk_api", Level::Info, std::to_string(i));
    }
    EXPECT_EQ(vlog::dropped_lines() - dropped_before, kExtra);
    // The writer is let go before the flush, since flush waits for it to write what is queued.
    vlog::hold_writer_for_testing(false);
    vlog::flush();
    const auto lines = read_log(folder.path());
    ASSERT_EQ(lines.size(), vlog::kQueueCapacity);
    EXPECT_EQ(body(lines.front()), "vrk_api: 0");
    EXPECT_EQ(body(lines.back()), "vrk_api: " + std::to_string(vlog::kQueueCapacity - 1));
    // Room again once written.
    vlog::event("vrk_api", Level::Info, "after");
    vlog::shutdown();
    // The count has not moved, so the line logged after the queue was emptied found room.
    EXPECT_EQ(vlog::dropped_lines() - dropped_before, kExtra);
    EXPECT_EQ(body(read_log(folder.path()).back()), "vrk_api: after");
}

// A line for standard output waits behind the log lines queued before it, so
// on a log written to standard output the two keep their order; with a log
// file it still goes to standard output, and without a sink it is written at once.
TEST_F(LogQueueTest, StandardOutputLinesKeepTheirPlaceBehindQueuedLines) {
    ::testing::internal::CaptureStdout();
    vlog::init_stdout();
    vlog::hold_writer_for_testing(true);  // the log line is still queued when the next comes
    vlog::event("vrk_api", Level::Info, "Found 1 public certificates");
    vlog::write_stdout("[Certificate]::one");
    vlog::event("vrk_api", Level::Info, "after");
    vlog::hold_writer_for_testing(false);
    vlog::shutdown();
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto found = out.find("vrk_api: Found 1 public certificates\n");
    // The line breaks on both sides are part of the search: they show that the text stands alone
    // on its line, with no stamp or level in front.
    const auto line = out.find("\n[Certificate]::one\n");
    const auto after = out.find("vrk_api: after\n");
    ASSERT_NE(found, std::string::npos) << out;
    ASSERT_NE(line, std::string::npos) << out;
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(found, line);
    EXPECT_LT(line, after);

    // The second half repeats this with a log file as the sink, to show that the two outputs stay
    // apart.
    TempFolder folder;
    ::testing::internal::CaptureStdout();
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::event("vrk_api", Level::Info, "logged");
    vlog::write_stdout("[Certificate]::two");
    vlog::shutdown();
    // No sink is running any more, so there is no queue to wait in and the text goes out directly,
    // after the line written during shutdown.
    vlog::write_stdout("[Certificate]::three");
    // Compared as a whole, so the event "logged" would be noticed if it also appeared on standard
    // output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Certificate]::two\n[Certificate]::three\n");
    const auto lines = read_log(folder.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: logged");
}

TEST_F(LogQueueTest, ShutdownWritesQueuedLinesEvenWhileHeld) {
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    vlog::hold_writer_for_testing(true);
    vlog::event("vrk_api", Level::Info, "queued");
    // Shutdown has to override the hold; a writer that kept waiting for its release would leave
    // the line unwritten or the call stuck.
    vlog::shutdown();
    const auto lines = read_log(folder.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "vrk_api: queued");
}

TEST_F(LogQueueTest, ConcurrentWritersKeepLinesWholeAndSpansApart) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 2000;
    TempFolder folder;
    vlog::init_daily_file(folder.path(), std::string(kProgram));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Opened inside the thread because spans belong to the thread that opens them; its
            // number must match the one in each of the thread's events.
            vlog::Span span("vrk_api::worker", "worker", Level::Info, {{"n", std::to_string(t)}});
            for (int i = 0; i < kEvents; ++i) {
                vlog::Span step("vrk_api::worker", "step");
                vlog::event("vrk_api::worker", Level::Info, "event", {{"n", std::to_string(t)}});
                // Happens at i = 0, 500, 1000 and 1500. As flush waits for the writer, a thread
                // has at most 500 lines waiting, or 8 * 500 = 4000 for all threads. That limits
                // the pile-up in the queue, where a dropped line would fail the count below.
                if (i % 500 == 0) vlog::flush();
                // Filters that admit the same events, swapped under the writers.
                if (i % 400 == 0) vlog::set_filter(t % 2 ? "vrk_api=info" : "none,vrk_api=info");
            }
        });
    }
    // All threads must be done before the flush, or lines queued later could be missing from the
    // file.
    for (auto& th : threads) th.join();
    vlog::flush();
    const auto lines = read_log(folder.path());
    // 8 threads with 2000 events each make 16000 lines; a lost line or one torn in two changes the
    // number.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
    std::vector<int> per_thread(kThreads, 0);
    // Matches the whole body, so text mixed in from another line fails. The two numbers are
    // captured apart: one comes from the span and the other from the event, and a difference would
    // mean that a span leaked between threads.
    const std::regex shape(R"(worker\{n=(\d+)\}:step: vrk_api::worker: event n=(\d+))");
    for (const auto& line : lines) {
        std::smatch m;
        const auto rest = body(line);
        ASSERT_TRUE(std::regex_match(rest, m, shape)) << line;
        ASSERT_EQ(m[1].str(), m[2].str()) << line;
        // at() throws for a number outside 0 to 7 instead of writing past the end of the vector.
        ++per_thread.at(std::stoi(m[1].str()));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kEvents) << t;
}

// ---------------------------------------------------------------------------

TEST(LogQuotedTest, EscapesLikeDebugStrings) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {R"(C:\Users\x)", R"("C:\\Users\\x")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"it's", R"("it's")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string_view("\0", 1), R"("\0")"},
        {"\x01", R"("\u{1}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xC2\x85", R"("\u{85}")"},
        {"\xC2\xA0", R"("\u{a0}")"},                          // no-break space: a separator
        {"e\xCC\x81", R"("e\u{301}")"},                         // combining acute accent
        {"\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{200b}\u{feff}")"},  // format characters
        {"\xEE\x80\x80", R"("\u{e000}")"},                     // private use
        {"\xF0\x9F\x98\x80 \xE4\xB8\xAD", "\"\xF0\x9F\x98\x80 \xE4\xB8\xAD\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
        {"\xff", R"("\xff")"},
        {"a\xE2\x82", R"("a\xe2\x82")"},
        {"\xC0\xAF", R"("\xc0\xaf")"},
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\x80x", R"("\x80x")"},
    };
    for (const auto& [input, expected] : cases) {
        // The expected form names the case, since an input may hold a NUL or broken UTF-8 that
        // reads badly in a failure message.
        SCOPED_TRACE(std::string(expected));
        EXPECT_EQ(vlog::quoted(input), expected);
    }
}

}  // namespace
