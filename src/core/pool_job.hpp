// A job handed to a pool at once, its outcome awaited later: the caller's
// coroutine works on meanwhile on its own loop.
//
//     core::PoolJob<Listing> listing = core::start_on_pool(core::blocking_pool(), std::move(job));
//     auto reader = co_await look_up_reader();          // while the job runs
//     auto waiting = listing.outcome();
//     Listing listed = co_await std::move(waiting);
//
// A job that ends before its outcome is awaited leaves the outcome in the
// handle and wakes nobody: the await takes it at once. Only a job that ends
// while its outcome is awaited posts to the awaiting loop (while that loop
// lives). So a job that is quicker than the caller's other work costs the
// caller's thread no wake-up.
//
// The job runs to its end whatever becomes of the handle; dropped unawaited,
// its outcome goes with the last of the handle and the job. A terminal cancellation of
// the coroutine that awaits the outcome ends that wait with operation_aborted
// (thrown); the job still runs to its end. The job's log lines show the
// starter's spans (log::carry_span_context). A handle is awaited on a loop
// that runs on one thread (a worker's); anything the job captures must be
// its own (captured by value), as it may outlive the starter.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/loop_lifetime.hpp"

namespace vrk::core {

template <class T>
class PoolJob {
public:
    // The job's value, or its exception rethrown. At most once; the handle
    // is empty afterwards (the awaitable holds the job's state).
    boost::asio::awaitable<T> outcome() { return await_end(std::move(state_)); }

private:
    struct State;

    static boost::asio::awaitable<T> await_end(const std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        if (!state->done) {
            // Woken by the job's end (which cancels the timer), or by a
            // cancellation of this coroutine.
            const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer ended(executor, std::chrono::steady_clock::time_point::max());
            state->waiter = &ended;
            state->executor = executor;
            state->lifetime = LoopLifetime::of(executor);
            lock.unlock();
            const WaitEnds wait_ends{*state};
            auto waiting = ended.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)co_await std::move(waiting);
        }
        if (!lock.owns_lock()) lock.lock();
        if (!state->done) throw boost::system::system_error(boost::asio::error::operation_aborted, "pool job");
        lock.unlock();
        if (state->error) std::rethrow_exception(state->error);
        co_return std::move(*state->value);
    }

    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        // While the outcome is awaited: the awaiting coroutine's timer and
        // loop. The timer is touched on that loop's thread only.
        boost::asio::steady_timer* waiter = nullptr;
        boost::asio::any_io_executor executor;
        std::shared_ptr<LoopLifetime> lifetime;
    };

    // Forgets the awaiting coroutine's timer before it goes, however its wait ends.
    struct WaitEnds {
        State& state;
        ~WaitEnds() {
            const std::lock_guard lock(state.mutex);
            state.waiter = nullptr;
        }
    };

    explicit PoolJob(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <class F>
    friend PoolJob<std::invoke_result_t<F&>> start_on_pool(boost::asio::thread_pool& pool, F f);

    // On the pool's thread, once the job has ended.
    static void end(const std::shared_ptr<State>& state, std::optional<T> value, std::exception_ptr error) {
        std::unique_lock lock(state->mutex);
        state->value = std::move(value);
        state->error = std::move(error);
        state->done = true;
        if (state->waiter == nullptr) return;
        const boost::asio::any_io_executor executor = state->executor;
        const std::shared_ptr<LoopLifetime> lifetime = state->lifetime;
        lock.unlock();
        lifetime->post_or_abandon(executor, [state] {
            const std::lock_guard relock(state->mutex);
            if (state->waiter != nullptr) state->waiter->cancel();
        });
    }

    std::shared_ptr<State> state_;
};

// Starts `f` on a pool thread now.
template <class F>
PoolJob<std::invoke_result_t<F&>> start_on_pool(boost::asio::thread_pool& pool, F f) {
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "start_on_pool: return a value");
    using State = typename PoolJob<T>::State;
    auto state = std::make_shared<State>();
    struct Job {
        F f;
        std::shared_ptr<State> state;
        log::SpanContext spans;
    };
    // A job the pool drops unrun (at the end of the process) is kept, never
    // destroyed, as the pool's own jobs are: what it captured may belong to
    // objects already gone.
    boost::asio::post(pool.get_executor(),
                      [job = OwedToLoop<Job>(Job{std::move(f), state, log::carry_span_context()})]() mutable {
                          Job taken = job.take();
                          std::optional<T> value;
                          std::exception_ptr error;
                          try {
                              const log::SpanScope scope(std::move(taken.spans));
                              value.emplace(taken.f());
                          } catch (...) {
                              error = std::current_exception();
                          }
                          detail::release_thread_state();
                          PoolJob<T>::end(taken.state, std::move(value), std::move(error));
                      });
    return PoolJob<T>(std::move(state));
}

}  // namespace vrk::core
