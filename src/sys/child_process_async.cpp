/*
 * Starts child processes, and ends owned ones, from coroutines, so that pauses and waits for a
 * child suspend the task instead of blocking its event loop. Two techniques are used: timers for
 * the registry pause and for polling an owned child, and a callback from the child's reaper thread
 * for the two run functions. In the second, a shared waiter holds the suspended coroutine's
 * handler until the callback or a failed start posts a result to its executor. The PATH search and
 * the spawn itself still run on the calling thread.
 */
#include "sys/child_process_async.hpp"

#include <signal.h>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/loop_lifetime.hpp"

namespace vrk::sys {

// Parameters are taken by value because the coroutine body runs only once awaited, when a caller's
// temporaries could be gone. A failed start is answered at once, without the pause.
boost::asio::awaitable<Result<std::uint32_t, SysError>> start_registry_async(RegistryStartParams params) {
    auto started = spawn_registry(params);
    if (started) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kRegistryStartPause);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return started;
}

namespace {

// Looks at the child every `step` until it has ended or `bound` has passed.
boost::asio::awaitable<bool> await_end(OwnedChild& child, std::chrono::milliseconds bound) {
    // Polling is used because OwnedChild::wait_ended would block the loop's thread. With a bound
    // of 2000 ms this makes about 100 looks, and the wait can overrun the bound by up to one step.
    constexpr std::chrono::milliseconds step{20};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!child.ended() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(step);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Asked afresh, since the child may have ended after the loop's last look.
    co_return child.ended();
}

}  // namespace

// The caller must keep `child` alive until this completes, as only a reference is held across the
// waits. With a grace of 2000 ms the answer takes about four seconds at worst: the grace, then
// kChildKillWait.
boost::asio::awaitable<ChildEnd> end_child_async(OwnedChild& child, std::chrono::milliseconds grace) {
    // Each await is a statement of its own: g++ 12 miscompiles this coroutine
    // when an await sits in a condition or a conditional expression.
    if (!child.send(SIGTERM)) co_return ChildEnd::AlreadyEnded;
    bool ended = co_await await_end(child, grace);
    if (ended) co_return ChildEnd::Terminated;
    // The result can be ignored: a child that ended just now gets no signal, and the next wait
    // returns at once.
    child.send(SIGKILL);
    ended = co_await await_end(child, kChildKillWait);
    co_return ended ? ChildEnd::Killed : ChildEnd::StillRunning;
}

namespace {

using ExitResult = Result<int, SysError>;

// The waiting coroutine's completion, shared by the start and the reaper.
template <class Handler, class Work, class Outcome = ExitResult>
struct ExitWaiter {
    std::shared_ptr<core::LoopLifetime> lifetime;
    std::optional<Handler> handler;
    Work work;  // keeps the waiting coroutine's event loop alive

    // May run on the reaper thread, so the handler is never called here, only posted to its own
    // executor. Call it once per waiter, because the posted step empties `handler`.
    static void deliver(const std::shared_ptr<ExitWaiter>& self, Outcome result) {
        auto executor = boost::asio::get_associated_executor(*self->handler, self->work);
        self->lifetime->post_or_abandon(
            executor,
            [self = std::shared_ptr<ExitWaiter>(self)](Outcome r) mutable {
                // Handler and work move to locals and this reference to the waiter is dropped
                // before the coroutine resumes. The local `work` keeps the loop running until the
                // handler returns.
                Handler handler = std::move(*self->handler);
                self->handler.reset();
                auto work = std::move(self->work);
                self.reset();
                std::move(handler)(std::move(r));
            },
            std::move(result));
    }
};

struct ChildExitInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::string program, std::vector<std::string> args,
                    std::filesystem::path working_folder) const {
        auto executor = boost::asio::get_associated_executor(handler);
        // While the child runs the loop has no pending operation for it; without tracked work its
        // run() could return before the result is posted.
        auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        using Waiter = ExitWaiter<std::decay_t<Handler>, decltype(work)>;
        // Shared because std::function needs a copyable callback while the handler may be
        // move-only, and because the failure paths below still need it.
        auto waiter = std::make_shared<Waiter>(
            Waiter{core::LoopLifetime::of(executor), std::forward<Handler>(handler), std::move(work)});

        // A name holding a "/" comes back unchecked, so a missing file then shows up as a spawn
        // error. Such a relative path is resolved against the current folder, not
        // `working_folder`.
        const auto found = find_in_path(program);
        if (!found) {
            Waiter::deliver(waiter, SysError{"Failed to start " + program,
                                             std::make_error_code(std::errc::no_such_file_or_directory)});
            return;
        }
        // The status is the raw wait status, so on Linux exit code 3 arrives as 768; decode it
        // with WIFEXITED and WEXITSTATUS. It is -1 when no reaper thread could start.
        auto started = spawn_child_then(*found, args, working_folder,
                                        [waiter](int status) { Waiter::deliver(waiter, status); });
        if (!started) Waiter::deliver(waiter, SysError{"Failed to start " + program, started.error().error});
    }
};

using OutputResult = Result<ChildOutput, SysError>;

struct ChildOutputInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::string program, std::vector<std::string> args,
                    std::filesystem::path working_folder) const {
        auto executor = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        using Waiter = ExitWaiter<std::decay_t<Handler>, decltype(work), OutputResult>;
        auto waiter = std::make_shared<Waiter>(
            Waiter{core::LoopLifetime::of(executor), std::forward<Handler>(handler), std::move(work)});

        const auto found = find_in_path(program);
        if (!found) {
            Waiter::deliver(waiter, SysError{"Failed to start " + program,
                                             std::make_error_code(std::errc::no_such_file_or_directory)});
            return;
        }
        // At most kMaxChildOutput (65536) bytes of output are kept.
        auto started = spawn_child_reading_output(*found, args, working_folder, [waiter](int status, std::string out) {
            Waiter::deliver(waiter, ChildOutput{status, std::move(out)});
        });
        if (!started) Waiter::deliver(waiter, SysError{"Failed to start " + program, started.error().error});
    }
};

}  // namespace

boost::asio::awaitable<Result<ChildOutput, SysError>> run_child_output_async(std::string program,
                                                                            std::vector<std::string> args,
                                                                            std::filesystem::path working_folder) {
    ChildOutputInitiation initiation;
    auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(OutputResult)>(
        initiation, boost::asio::use_awaitable, std::move(program), std::move(args), std::move(working_folder));
    co_return co_await std::move(wait);
}

boost::asio::awaitable<Result<int, SysError>> run_child_async(std::string program, std::vector<std::string> args,
                                                              std::filesystem::path working_folder) {
    // Built in a statement of its own: g++ 12 destroys brace-initialised
    // temporaries inside a co_await expression twice.
    ChildExitInitiation initiation;
    // The child starts only when `wait` is awaited. A child that exits with a failure code is
    // still a value here; the error side means it never started.
    auto wait = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ExitResult)>(
        initiation, boost::asio::use_awaitable, std::move(program), std::move(args), std::move(working_folder));
    co_return co_await std::move(wait);
}

}  // namespace vrk::sys
