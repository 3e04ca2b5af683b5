/*
 * Checks that a job handed to start_on_pool runs without waiting to be awaited, and that outcome()
 * later yields its value, rethrows its exception or, when the wait is cancelled, throws
 * operation_aborted. Tests that await pair a one-thread pool with an io_context driven by the test
 * thread. A promise can hold the job on the pool thread, so the test decides whether the job ends
 * before, during or after the wait. run_counting drives the loop and reports the handlers it ran,
 * while drain blocks until the pool has caught up.
 */
#include "core/pool_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using vrk::core::PoolJob;
using vrk::core::start_on_pool;
using namespace std::chrono_literals;

// Bounds the loop in run_counting and the wait for a job to start, so a wake-up that never comes
// shows as a failed expectation.
constexpr auto kGuard = 30s;

// Spawns `body` on `context` (with `signal` as its cancellation slot) and runs
// the loop one handler at a time until it ends; the handlers it took.
template <class Body>
std::size_t run_counting(asio::io_context& context, Body body, asio::cancellation_signal* signal = nullptr) {
    bool finished = false;
    // Rethrowing here sends an exception that leaves the body out of run_one_for and into the
    // test.
    auto done = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    // Refers to body and finished on this stack frame, so the loop below has to bring the
    // coroutine to its end before the function returns.
    auto coroutine = [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
    };
    if (signal != nullptr) {
        asio::co_spawn(context, coroutine, asio::bind_cancellation_slot(signal->slot(), done));
    } else {
        asio::co_spawn(context, coroutine, done);
    }
    std::size_t handlers = 0;
    // Waking every 100 ms lets the deadline be checked even while the loop only waits for the pool
    // thread. Counting stops as soon as finished is set.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!finished && std::chrono::steady_clock::now() < deadline) handlers += context.run_one_for(100ms);
    EXPECT_TRUE(finished);
    return handlers;
}

// Returns once every job posted to the one-thread pool so far has ended.
void drain(asio::thread_pool& one_thread) { asio::post(one_thread, asio::use_future([] {})).get(); }

TEST(PoolJob, RunsAtOnceAndHandsItsValueToALaterAwait) {
    asio::thread_pool pool(1);
    asio::io_context context;
    std::promise<void> release;
    std::promise<void> reached;
    auto job = [held = release.get_future().share(), &reached] {
        reached.set_value();
        held.wait();
        return 7;
    };
    PoolJob<int> started = start_on_pool(pool, std::move(job));
    // The job is on the pool before anything awaits it.
    EXPECT_EQ(reached.get_future().wait_for(kGuard), std::future_status::ready);
    // By 20 ms the coroutine is normally suspended on the outcome, so the value has to wake it
    // from the pool thread.
    asio::steady_timer later(context, 20ms);
    later.async_wait([&](const boost::system::error_code&) { release.set_value(); });
    run_counting(context, [&]() -> asio::awaitable<void> {
        auto waiting = started.outcome();
        EXPECT_EQ(co_await std::move(waiting), 7);
    });
}

TEST(PoolJob, AJobEndedBeforeTheAwaitWakesNobodyAndIsTakenAtOnce) {
    asio::thread_pool pool(1);
    asio::io_context bare_loop;
    // The baseline is measured on a loop of its own, so the comparison does not depend on how many
    // handlers Asio takes to spawn and finish a coroutine.
    const std::size_t bare = run_counting(bare_loop, []() -> asio::awaitable<void> { co_return; });

    asio::io_context context;
    PoolJob<std::string> started = start_on_pool(pool, [] { return std::string("ready"); });
    // The pool has one thread, so the job has ended before the empty one that drain posts can run.
    drain(pool);
    std::string value;
    const std::size_t taken = run_counting(context, [&]() -> asio::awaitable<void> {
        auto waiting = started.outcome();
        value = co_await std::move(waiting);
    });
    EXPECT_EQ(value, "ready");
    // No handler beyond what a coroutine without any wait takes.
    EXPECT_EQ(taken, bare);
}

TEST(PoolJob, AnExceptionIsRethrownWhetherTheJobEndedBeforeOrDuringTheAwait) {
    asio::thread_pool pool(1);
    for (const bool ended_first : {true, false}) {
        SCOPED_TRACE(ended_first ? "ended before the await" : "ended during the await");
        asio::io_context context;
        // A promise can be set only once, so each pass needs its own.
        std::promise<void> release;
        auto job = [held = release.get_future().share()]() -> int {
            held.wait();
            throw std::runtime_error("count failed");
        };
        PoolJob<int> started = start_on_pool(pool, std::move(job));
        asio::steady_timer later(context, 20ms);
        if (ended_first) {
            release.set_value();
            drain(pool);
        } else {
            later.async_wait([&](const boost::system::error_code&) { release.set_value(); });
        }
        // Stays empty if nothing is thrown, so the comparison below also catches a missing
        // exception.
        std::string caught;
        run_counting(context, [&]() -> asio::awaitable<void> {
            try {
                auto waiting = started.outcome();
                (void)co_await std::move(waiting);
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        });
        EXPECT_EQ(caught, "count failed");
    }
}

TEST(PoolJob, ACancelledWaitThrowsAbortedWhileTheJobRunsToItsEnd) {
    asio::thread_pool pool(1);
    asio::io_context context;
    asio::cancellation_signal signal;
    std::promise<void> release;
    // Shared with the job, which sets it on the pool thread.
    auto ended = std::make_shared<bool>(false);
    auto job = [held = release.get_future().share(), ended] {
        held.wait();
        *ended = true;
        return 3;
    };
    PoolJob<int> started = start_on_pool(pool, std::move(job));
    // The wait is cancelled (terminally) while the job is held; the job is
    // released only once the wait has ended, and its end finds nobody waiting.
    asio::steady_timer later(context, 50ms);
    later.async_wait([&](const boost::system::error_code&) { signal.emit(asio::cancellation_type::terminal); });
    bool aborted = false;
    run_counting(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                auto waiting = started.outcome();
                (void)co_await std::move(waiting);
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == asio::error::operation_aborted;
            }
        },
        &signal);
    EXPECT_TRUE(aborted);
    // A plain bool is enough: this read comes before set_value, which the job's write waits for,
    // and drain orders that write before the next read.
    EXPECT_FALSE(*ended);
    release.set_value();
    drain(pool);
    EXPECT_TRUE(*ended);
    // A loop that has run out of work stays stopped and poll would return at once, so it is
    // restarted first. Being stopped again afterwards shows that the job's end left no work here.
    context.restart();
    context.poll();  // nothing is left for the loop to run
    EXPECT_TRUE(context.stopped());
}

TEST(PoolJob, AHandleDroppedUnawaitedLetsTheJobEndAndFreeItsValue) {
    asio::thread_pool pool(1);
    std::promise<void> release;
    auto value = std::make_shared<int>(5);
    // Watches the value without owning it. Once the job has captured the pointer by move, the job
    // is its only owner.
    std::weak_ptr<int> watched = value;
    {
        // The lambda is mutable so that it can move the pointer out; a const capture would be
        // copied and leave a second owner in the job.
        auto job = [held = release.get_future().share(), value = std::move(value)]() mutable {
            held.wait();
            return std::move(value);
        };
        // The handle is destroyed at the end of this block while the job is still held, so the
        // value is produced with nobody left to take it.
        PoolJob<std::shared_ptr<int>> dropped = start_on_pool(pool, std::move(job));
    }
    release.set_value();
    drain(pool);
    EXPECT_TRUE(watched.expired());
}

}  // namespace
