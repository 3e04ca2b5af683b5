#include "sys/child_process_async.hpp"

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

}  // namespace vrk::sys
