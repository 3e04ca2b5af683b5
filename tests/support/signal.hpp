// A one-shot signal a test coroutine can wait on (a "card" that answers when
// told): a timer that never expires on its own and is fired by cancelling it.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrk::test {

// Generous bound against hangs in coroutine tests; never a timing assertion.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

class Signal {
public:
    explicit Signal(boost::asio::any_io_executor ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

    boost::asio::awaitable<void> wait() {
        if (fired_) co_return;
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    // Must run on the timer's executor.
    void fire() {
        fired_ = true;
        timer_.cancel();
    }

private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

}  // namespace vrk::test
