// Waiting for a child's end on an event loop, and finding a program through PATH.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sys/child_process_async.hpp"

namespace fs = std::filesystem;
using namespace vrk::sys;
using vrk::Result;

namespace {

void make_program(const fs::path& file, const std::string& text, bool executable = true) {
    vrk::test::write_text(file, text);
    ::chmod(file.c_str(), executable ? 0755 : 0644);
}

TEST(ChildExit, TheLoopServesOthersWhileTheChildRunsAndGetsItsStatus) {
    vrk::test::TempDir dir;
    boost::asio::io_context io;
    // Empty means the wait has not finished, which is distinct from having finished with an error.
    std::optional<Result<int, SysError>> ended;
    bool timer_first = false;
    // The coroutine reaches its captures through this lambda object, so the lambda is a named
    // local that outlives `io.run()`.
    auto wait = [&]() -> boost::asio::awaitable<void> {
        auto running = run_child_async("sh", {"-c", "sleep 0.3; pwd > where; exit 3"}, dir.path());
        auto status = co_await std::move(running);
        ended.emplace(std::move(status));
    };
    auto tick = [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Due after 50 ms, while the child sleeps for 300 ms. If waiting blocked the loop, this
        // would run only after `ended` was set, and the flag would stay false.
        timer_first = !ended.has_value();
    };
    boost::asio::co_spawn(io, wait(), boost::asio::detached);
    boost::asio::co_spawn(io, tick(), boost::asio::detached);
    // Returns when both coroutines are done and no work is left. A wait that threw would leave
    // `ended` empty, which the first assertion catches.
    io.run();
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(*ended);
    // The value is the raw wait status, not the exit code, so it has to go through the wait
    // macros.
    EXPECT_TRUE(WIFEXITED(**ended));
    EXPECT_EQ(WEXITSTATUS(**ended), 3);
    EXPECT_TRUE(timer_first) << "the timer ran while the child was running";
    std::string where = vrk::test::read_text(dir / "where");
    if (!where.empty() && where.back() == '\n') where.pop_back();
    // Both sides are resolved because the temporary folder may be reached through a symbolic link,
    // which would make the plain texts differ.
    EXPECT_EQ(fs::canonical(where), fs::canonical(dir.path())) << "it ran in the given folder";
}

TEST(ChildExit, AProgramThatCannotBeFoundOrStartedIsAnError) {
    vrk::test::TempDir dir;
    // A name absent from PATH, a path with a slash that does not exist, and a program that does
    // exist but is given a missing folder to run in.
    const struct {
        std::string program;
        fs::path folder;
    } cases[] = {
        {"vrk-no-such-program-anywhere", {}},
        {(dir / "missing").string(), {}},
        {"sh", dir / "no such folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // A fresh loop for each case, since an io_context that has run out of work stays stopped
        // until it is restarted.
        boost::asio::io_context io;
        std::optional<Result<int, SysError>> ended;
        auto wait = [&]() -> boost::asio::awaitable<void> {
            auto running = run_child_async(c.program, {"-c", "exit 0"}, c.folder);
            auto status = co_await std::move(running);
            ended.emplace(std::move(status));
        };
        boost::asio::co_spawn(io, wait(), boost::asio::detached);
        io.run();
        ASSERT_TRUE(ended.has_value());
        ASSERT_FALSE(*ended);
        // The message names the program even when the folder is at fault: the last case expects
        // "Failed to start sh".
        EXPECT_EQ(ended->error().context, "Failed to start " + c.program);
    }
}

TEST(FindInPath, TheFirstExecutableFileOfTheNameInPathOrder) {
    vrk::test::TempDir dir;
    for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir / sub);
    make_program(dir / "a" / "tool", "#!/bin/sh\n", false);  // not executable: passed over
    fs::create_directories(dir / "b" / "tool");                // a folder: passed over
    make_program(dir / "c" / "tool", "#!/bin/sh\n");
    make_program(dir / "c" / "other", "#!/bin/sh\n");

    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
    ::setenv("PATH", path.c_str(), 1);
    // All lookups that depend on PATH run before it is restored, and their results are checked
    // afterwards, so a failed check cannot leave the changed PATH behind.
    const auto tool = find_in_path("tool");
    const auto none = find_in_path("nothing");
    const auto empty = find_in_path("");
    ::setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(tool, dir / "c" / "tool");
    EXPECT_FALSE(none);
    EXPECT_FALSE(empty);
    // A name with a slash is taken as it is.
    EXPECT_EQ(find_in_path((dir / "c" / "other").string()), dir / "c" / "other");
    // Skipping the PATH search does not skip the check for execute permission: this file exists
    // with mode 0644 and is still refused.
    EXPECT_FALSE(find_in_path((dir / "a" / "tool").string()));
}

}  // namespace
