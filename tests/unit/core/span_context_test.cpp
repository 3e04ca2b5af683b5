// Log spans belong to the task that opened them, not to the thread.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <sstream>
#include <string>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/span_executor.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer runs on the coroutine's own executor, so the task resumes through the same executor it
// was spawned on while other tasks use the thread in between.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Opens its span, then logs around suspensions and a hop to the blocking pool.
asio::awaitable<void> request(std::string name, std::chrono::milliseconds step) {
    // The span stays open across every suspension below. The name is a by-value parameter and so
    // lives in the coroutine frame for as long as the span does.
    vrk::log::Span span("span_test", name);
    vrk::log::event("span_test", vrk::log::Level::Info, "start " + name);
    co_await pause(step);
    {
        // Closes with this block, so the end line must show the outer span alone again.
        vrk::log::Span inner("span_test", name + "_inner");
        auto job = [] { return 1; };
        auto on_pool = vrk::core::on_blocking_pool(std::move(job));
        co_await std::move(on_pool);
        vrk::log::event("span_test", vrk::log::Level::Info, "inner " + name);
        co_await pause(step);
    }
    vrk::log::event("span_test", vrk::log::Level::Info, "end " + name);
}

// Eight tasks take turns on one thread. Each line carries its task's name in the message, and the
// prefix it should have is worked out from that name.
TEST(SpanContext, InterleavedRequestsOnOneThreadShowOnlyTheirOwnSpans) {
    vrk::test::LogCapture capture("span_test=info");
    asio::io_context io;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "r" + std::to_string(i);
        // Each executor wraps the same loop but carries a span context of its own, which is what
        // keeps the tasks apart.
        vrk::log::SpanExecutor<asio::any_io_executor> executor(io.get_executor(), vrk::log::new_span_context());
        // The steps are 1, 4, 7, 3, 6, 2, 5 and 1 ms for i from 0 to 7, so the tasks do not wake
        // in the order they were started.
        asio::co_spawn(executor, request(name, std::chrono::milliseconds(1 + (i * 3) % 7)), asio::detached);
    }
    io.run();
    // Outside every task the thread has no span open.
    vrk::log::event("span_test", vrk::log::Level::Info, "after");

    std::istringstream lines(capture.text());
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        const auto at = line.find("span_test: ");
        ASSERT_NE(at, std::string::npos);
        // 11 is the length of "span_test: ", so what remains is the message.
        const std::string message = line.substr(at + 11);
        if (message == "after") {
            // Both searches give the same position only when nothing stands between the level and
            // the target.
            EXPECT_EQ(line.find(" INFO span_test: after"), line.find(" INFO ")) << "no span prefix";
            ++checked;
            continue;
        }
        const std::string name = message.substr(message.find(' ') + 1);
        // Takes what lies between " INFO ", 6 characters long, and the target. For the message
        // "inner r3" that must be "r3:r3_inner: ".
        const std::string prefix = line.substr(line.find(" INFO ") + 6, at - line.find(" INFO ") - 6);
        if (message.rfind("inner", 0) == 0) {
            EXPECT_EQ(prefix, name + ":" + name + "_inner: ");
        } else {
            EXPECT_EQ(prefix, name + ": ");
        }
        ++checked;
    }
    // Three lines from each of 8 tasks and the final one make 25; without this count a lost line
    // would go unnoticed.
    EXPECT_EQ(checked, 8 * 3 + 1);
}

// A background task that starts another: both log their own spans only,
// whatever runs around them on the thread.
asio::awaitable<void> starter() {
    vrk::log::Span span("span_test", "starter");
    auto executor = co_await asio::this_coro::executor;
    // Spawned while the starter's span is open, which the child must not take over.
    vrk::log::spawn_detached(executor, request("child", 2ms));
    // Shorter than the child's 2 ms step, so the starter normally resumes while the child is still
    // under way.
    co_await pause(1ms);
    vrk::log::event("span_test", vrk::log::Level::Info, "end starter");
}

TEST(SpanContext, DetachedTasksShowOnlyTheirOwnSpans) {
    vrk::test::LogCapture capture("span_test=info");
    asio::io_context io;
    vrk::log::spawn_detached(io.get_executor(), starter());
    vrk::log::spawn_detached(io.get_executor(), request("other", 1ms));
    {
        // The thread's own span, open while the tasks run, is not theirs.
        vrk::log::Span outside("span_test", "outside");
        io.run();
    }
    const std::string text = capture.text();
    // Each text runs from the level to the message, so a further span in the prefix would break
    // the match.
    for (const char* expected : {" INFO starter: span_test: end starter", " INFO child: span_test: start child",
                                 " INFO child:child_inner: span_test: inner child", " INFO child: span_test: end child",
                                 " INFO other: span_test: start other", " INFO other: span_test: end other"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find("outside"), std::string::npos) << text;
    EXPECT_EQ(text.find("starter:child"), std::string::npos) << text;
}

// Work handed to the blocking pool, or to a pool of the caller's own, writes
// its lines inside the caller's spans; the spans the job opens close with it
// and never reach the caller, another job or the pool thread.
asio::awaitable<void> hands_work_away(asio::thread_pool& own) {
    vrk::log::Span span("span_test", "handler", vrk::log::Level::Info, {{"module", "m1"}});
    // Its span opens on the pool thread beneath the caller's, giving the prefix
    // "handler{module=m1}:on_pool".
    auto job = [] {
        vrk::log::Span inner("span_test", "on_pool");
        vrk::log::event("span_test", vrk::log::Level::Info, "job line");
        return 2;
    };
    auto first = vrk::core::on_blocking_pool(job);
    EXPECT_EQ(co_await std::move(first), 2);
    // Opens no span itself, so its line shows the caller's alone.
    auto counted = [] { vrk::log::event("span_test", vrk::log::Level::Error, "own pool line"); };
    auto second = vrk::core::on_pool(own, counted);
    co_await std::move(second);
    // Written after both jobs, this line would show on_pool if the job's span had leaked back.
    vrk::log::event("span_test", vrk::log::Level::Info, "back");
}

TEST(SpanContext, JobsOnAPoolShowTheCallersSpans) {
    vrk::test::LogCapture capture("span_test=info");
    // With a single thread, a span left behind by one job would show up in the next.
    asio::thread_pool own(1);
    asio::io_context io;
    for (int i = 0; i < 4; ++i) vrk::log::spawn_detached(io.get_executor(), hands_work_away(own));
    io.run();
    // A job of a caller without spans shows none.
    auto bare = [] {
        vrk::log::event("span_test", vrk::log::Level::Info, "bare job");
        return 0;
    };
    // Runs on the pool thread that has already served the four handlers, so leftovers of theirs
    // would appear in its line.
    vrk::test::run_awaitable(vrk::core::on_pool(own, bare));
    own.join();

    const std::string text = capture.text();
    std::istringstream lines(text);
    int jobs = 0, own_pool = 0, back = 0, bare_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        // Drops the text up to the first space and compares the rest whole. Levels are padded to
        // five characters, hence the space before INFO but not before ERROR.
        const std::string rest = line.substr(line.find(' ') + 1);
        if (rest == " INFO handler{module=m1}:on_pool: span_test: job line") ++jobs;
        else if (rest == "ERROR handler{module=m1}: span_test: own pool line") ++own_pool;
        else if (rest == " INFO handler{module=m1}: span_test: back") ++back;
        else if (rest == " INFO span_test: bare job") ++bare_lines;
        else ADD_FAILURE() << "unexpected line";
    }
    // Each of the four handlers writes one line of each of these three kinds.
    EXPECT_EQ(jobs, 4);
    EXPECT_EQ(own_pool, 4);
    EXPECT_EQ(back, 4);
    EXPECT_EQ(bare_lines, 1);
}

}  // namespace
