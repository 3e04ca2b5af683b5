#include "sys/child_process_async.hpp"

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrk::sys {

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
    constexpr std::chrono::milliseconds step{20};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!child.ended() && std::chrono::steady_clock::now() < until) {
        timer.expires_after(step);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return child.ended();
}

}  // namespace

boost::asio::awaitable<ChildEnd> end_child_async(OwnedChild& child, std::chrono::milliseconds grace) {
    // Each await is a statement of its own: g++ 12 miscompiles this coroutine
    // when an await sits in a condition or a conditional expression.
    if (!child.send(SIGTERM)) co_return ChildEnd::AlreadyEnded;
    bool ended = co_await await_end(child, grace);
    if (ended) co_return ChildEnd::Terminated;
    child.send(SIGKILL);
    ended = co_await await_end(child, kChildKillWait);
    co_return ended ? ChildEnd::Killed : ChildEnd::StillRunning;
}

}  // namespace vrk::sys
