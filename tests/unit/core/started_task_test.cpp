/*
 * Checks that start_task runs a coroutine up to its first wait before the caller goes on, and that
 * outcome() of the resulting StartedTask later gives the value, the exception or, when the wait is
 * cancelled, operation_aborted. run_on_loop drives a test's coroutine on the calling thread.
 * held_job keeps a job on the blocking pool until the test sets a promise, which fixes what is
 * still running when the test looks.
 */
#include "core/started_task.hpp"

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
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace {

namespace asio = boost::asio;
using vrk::core::start_task;
using vrk::core::StartedTask;
using namespace std::chrono_literals;

// Limits how long run_on_loop drives the loop, so a task that never ends fails the test.
constexpr auto kGuard = 30s;

// Runs `body` as a coroutine on a single-threaded loop driven by this thread,
// with `signal` as its cancellation slot.
template <class Body>
void run_on_loop(Body body, asio::cancellation_signal* signal = nullptr, asio::io_context* given = nullptr) {
    asio::io_context own;
    // A test passes its own context when something else, such as a timer, has to run on the same
    // loop.
    asio::io_context& context = given != nullptr ? *given : own;
    bool finished = false;
    auto done = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    auto coroutine = [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
    };
    if (signal != nullptr) {
        asio::co_spawn(context, coroutine, asio::bind_cancellation_slot(signal->slot(), done));
    } else {
        asio::co_spawn(context, coroutine, done);
    }
    // Goes on until the loop is out of work, not merely until body ends, so a task that outlives
    // the wait for it can finish here too.
    context.run_for(kGuard);
    EXPECT_TRUE(finished);
}

// Waits on the blocking pool until `release` is set, then answers `value`.
asio::awaitable<int> held_job(std::shared_future<void> release, bool* reached_pool, int value) {
    *reached_pool = true;
    auto job = [release, value] {
        release.wait();
        return value;
    };
    // Only the pool thread blocks on release; the coroutine is suspended and the loop stays free
    // for other handlers.
    co_return co_await vrk::core::on_blocking_pool(std::move(job));
}

TEST(StartedTask, RunsToItsFirstWaitAtOnceAndHandsItsValueOverLater) {
    run_on_loop([]() -> asio::awaitable<void> {
        std::promise<void> release;
        bool reached_pool = false;
        auto starting = start_task(held_job(release.get_future().share(), &reached_pool, 7));
        StartedTask<int> task = co_await std::move(starting);
        // The job is on the pool, held, while this coroutine goes on.
        EXPECT_TRUE(reached_pool);
        // Until this point the job cannot end, so the task handed back above had no value yet.
        release.set_value();
        auto waiting = task.outcome();
        EXPECT_EQ(co_await std::move(waiting), 7);
    });
}

TEST(StartedTask, AValueReadyBeforeTheAwaitAndAnExceptionAreHandedOver) {
    run_on_loop([]() -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<std::string> { co_return std::string("ready"); };
        auto starting = start_task(quick());
        StartedTask<std::string> ready = co_await std::move(starting);
        // Gives the loop a turn between the start and the await; quick never suspends, so its
        // value is ready by then.
        auto pause = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await std::move(pause);
        auto waiting = ready.outcome();
        EXPECT_EQ(co_await std::move(waiting), "ready");

        auto failing = []() -> asio::awaitable<int> {
            // The hop to the pool makes the task suspend first, so the exception comes after its
            // first wait and has to be kept for outcome().
            co_await vrk::core::on_blocking_pool([] {});
            throw std::runtime_error("count failed");
        };
        auto starting_failing = start_task(failing());
        StartedTask<int> failed = co_await std::move(starting_failing);
        std::string caught;
        try {
            auto waiting_failed = failed.outcome();
            (void)co_await std::move(waiting_failed);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "count failed");
    });
}

TEST(StartedTask, ACancelledWaitThrowsAbortedWhileTheTaskRunsToItsEnd) {
    asio::io_context context;
    asio::cancellation_signal signal;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool reached_pool = false;
    auto ended = std::make_shared<bool>(false);
    // A coroutine lambda reads its captures through the closure, so task_body must outlive the
    // task; as a local of the test it does.
    auto task_body = [&, ended]() -> asio::awaitable<int> {
        const int value = co_await held_job(released, &reached_pool, 3);
        *ended = true;
        co_return value;
    };
    // The wait is cancelled (terminally) while the job is held; the job is
    // released only afterwards.
    asio::steady_timer later(context, 50ms);
    // Both steps run in one handler on the loop thread, so the job is certainly still held when
    // the signal is emitted.
    later.async_wait([&](const boost::system::error_code&) {
        signal.emit(asio::cancellation_type::terminal);
        release.set_value();
    });
    run_on_loop(
        [&]() -> asio::awaitable<void> {
            auto starting = start_task(task_body());
            StartedTask<int> task = co_await std::move(starting);
            bool aborted = false;
            try {
                auto waiting = task.outcome();
                (void)co_await std::move(waiting);
            } catch (const boost::system::system_error& e) {
                // Stays false for any other error code, and also when nothing is thrown.
                aborted = e.code() == asio::error::operation_aborted;
            }
            EXPECT_TRUE(aborted);
        },
        &signal, &context);
    EXPECT_TRUE(reached_pool);
    // The signal ended only the wait: the task itself went on to its last step while run_on_loop
    // kept driving the loop.
    EXPECT_TRUE(*ended);
}

}  // namespace
