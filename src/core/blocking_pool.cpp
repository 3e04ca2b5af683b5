#include "core/blocking_pool.hpp"

#include <algorithm>
#include <thread>

#include <openssl/crypto.h>

namespace vrk::core {

std::size_t blocking_pool_size() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& blocking_pool() {
    // Joined at exit: stop() drops queued work, running calls are waited for.
    static boost::asio::thread_pool pool(blocking_pool_size());
    return pool;
}

void detail::release_thread_state() noexcept { OPENSSL_thread_stop(); }

}  // namespace vrk::core
