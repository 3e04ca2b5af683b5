// A coroutine started at once on the caller's executor, its outcome awaited
// later: the caller works on meanwhile (on its own thread, while the task waits
// for a pool thread, say).
//
//     auto starting = core::start_task(count_use(...));
//     core::StartedTask<Result<void>> counting = co_await std::move(starting);
//     Answer answer = build_answer();                  // while the count runs
//     auto waiting = counting.outcome();
//     Result<void> counted = co_await std::move(waiting);
//
// The task runs until its first wait before start_task returns, then goes on by
// itself: it ends even when its outcome is never awaited, and no cancellation
// of the awaiting coroutine reaches it. A terminal cancellation of the
// coroutine that awaits the outcome ends that wait with operation_aborted
// (thrown); the task still runs to its end.
//
// The task, the starter and the awaiting coroutine share one executor, whose
// loop runs on one thread (a worker's): the outcome is handed over there,
// without a lock.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vrk::core {

template <class T>
class StartedTask {
public:
    // The task's value, or its exception rethrown. At most once.
    boost::asio::awaitable<T> outcome() {
        const std::shared_ptr<State> state = std::move(state_);
        if (!state->done) {
            // Ended by the task's end (the timer is cancelled), or by a
            // cancellation of this coroutine.
            auto waiting = state->ended.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)co_await std::move(waiting);
            if (!state->done) {
                throw boost::system::system_error(boost::asio::error::operation_aborted, "started task");
            }
        }
        if (state->error) std::rethrow_exception(state->error);
        co_return std::move(*state->value);
    }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor)
            : ended(executor, std::chrono::steady_clock::time_point::max()) {}
        boost::asio::steady_timer ended;  // cancelled when the task ends
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };

    explicit StartedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <class U>
    friend boost::asio::awaitable<StartedTask<U>> start_task(boost::asio::awaitable<U> task);

    std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<StartedTask<T>> start_task(boost::asio::awaitable<T> task) {
    using State = typename StartedTask<T>::State;
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<State>(executor);
    boost::asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error, T value) {
        if (error) {
            state->error = std::move(error);
        } else {
            state->value.emplace(std::move(value));
        }
        state->done = true;
        state->ended.cancel();
    });
    co_return StartedTask<T>(std::move(state));
}

}  // namespace vrk::core
