#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

namespace asio = boost::asio;
using vrk::core::on_blocking_pool;
using namespace std::chrono_literals;

constexpr auto kGuard = 30s;

// Runs `body` as a coroutine on a single-threaded loop driven by this thread.
template <class Body>
void run_on_loop(Body body) {
    asio::io_context context;
    bool finished = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
    }, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    context.run_for(kGuard);
    EXPECT_TRUE(finished);
}

TEST(BlockingPoolBasics, SizeIsAtLeastFourAndHardwareThreads) {
    EXPECT_EQ(vrk::core::blocking_pool_size(),
              std::max<std::size_t>(4, std::thread::hardware_concurrency()));
}

TEST(BlockingPoolBasics, RunsOnPoolAndResumesOnCallerThread) {
    const auto caller = std::this_thread::get_id();
    run_on_loop([&]() -> asio::awaitable<void> {
        std::thread::id ran_on;
        int value = co_await on_blocking_pool([&] {
            ran_on = std::this_thread::get_id();
            return 42;
        });
        EXPECT_EQ(value, 42);
        EXPECT_NE(ran_on, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);
    });
}

TEST(BlockingPoolBasics, VoidAndMoveOnlyResults) {
    run_on_loop([&]() -> asio::awaitable<void> {
        bool ran = false;
        co_await on_blocking_pool([&] { ran = true; });
        EXPECT_TRUE(ran);

        auto owned = co_await on_blocking_pool([] { return std::make_unique<std::string>("abc"); });
        EXPECT_EQ(owned ? *owned : "", "abc");
    });
}

TEST(BlockingPoolBasics, ExceptionReachesTheAwaitingCoroutine) {
    const auto caller = std::this_thread::get_id();
    run_on_loop([&]() -> asio::awaitable<void> {
        std::string caught;
        try {
            co_await on_blocking_pool([]() -> int { throw std::runtime_error("card gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "card gone");
        EXPECT_EQ(std::this_thread::get_id(), caller);

        caught.clear();
        try {
            co_await on_blocking_pool([] { throw std::logic_error("void too"); });
        } catch (const std::logic_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "void too");
    });
}

// The blocking call can only finish when another coroutine of the same
// single-threaded loop runs; it does only if the loop is not blocked.
TEST(BlockingPoolBasics, CallerLoopStaysFreeWhileFunctionBlocks) {
    asio::io_context context;
    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    bool got_signal = false;
    bool other_ran = false;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto job = [unblocked] { return unblocked.wait_for(kGuard) == std::future_status::ready; };
        got_signal = co_await on_blocking_pool(std::move(job));
    }, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        other_ran = true;
        unblock.set_value();
        co_return;
    }, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });

    context.run_for(2 * kGuard);
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE(got_signal);
}

// A pool shut down with a job still queued (the end of the process) drops
// the job, but never destroys what it owes the waiting loop: the coroutine
// frame and the work guard may belong to a loop already gone.
TEST(BlockingPoolBasics, AJobDroppedUnrunLeavesTheWaitingCoroutineAlone) {
    asio::io_context context;
    auto pool = std::make_unique<asio::thread_pool>(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> busy;
    asio::post(*pool, [released, &busy] {
        busy.set_value();
        released.wait_for(kGuard);
    });
    busy.get_future().wait();

    // Set when the coroutine's frame is destroyed.
    auto destroyed = std::make_shared<bool>(false);
    struct Witness {
        std::shared_ptr<bool> destroyed;
        ~Witness() { *destroyed = true; }
    };
    bool ran = false;
    asio::co_spawn(context, [&, destroyed]() -> asio::awaitable<void> {
        const Witness witness{destroyed};
        auto job = [&ran] { ran = true; };
        co_await vrk::core::on_pool(*pool, std::move(job));
    }, asio::detached);
    context.poll();  // the job is queued behind the busy one

    pool->stop();
    release.set_value();
    pool->join();
    pool.reset();  // drops the queued job
    context.restart();
    context.poll();  // whatever the drop handed to the loop
    EXPECT_FALSE(ran);
    EXPECT_FALSE(*destroyed);
}

// Set when a thread that marked itself ends (its thread-local objects go).
std::atomic<bool> marked_thread_ended{false};
struct EndMark {
    bool touched = false;
    ~EndMark() { marked_thread_ended = true; }
};
thread_local EndMark end_mark;

// What OpenSSL keeps for a pool thread (here the error queue of a job that
// leaves it behind, as a job may that ends while the process exits) is freed
// when the thread ends, and that only works while OpenSSL has not cleaned up:
// the process's end joins the pool's threads before OpenSSL's own clean-up,
// even when the pool is made before anything else used OpenSSL. (In a fresh
// process; a sanitizer build reports the 904-byte error queue as a leak.)
TEST(BlockingPoolAtExit, PoolThreadsEndBeforeOpenSslCleansUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& pool = vrk::core::blocking_pool();
            std::promise<void> ran;
            asio::post(pool, [&ran] {
                end_mark.touched = true;
                ERR_raise(ERR_LIB_USER, 1);  // the thread's error queue, left queued
                ran.set_value();
            });
            ran.get_future().wait();
            ::OPENSSL_atexit([] {
                if (marked_thread_ended) return;
                std::fputs("OpenSSL cleaned up while a pool thread still ran\n", stderr);
                ::_exit(3);
            });
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
