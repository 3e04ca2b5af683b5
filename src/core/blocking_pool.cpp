#include "core/blocking_pool.hpp"

#include <algorithm>
#include <thread>

#include <openssl/crypto.h>

namespace vrk::core {

std::size_t blocking_pool_size() {
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& blocking_pool() {
    // OpenSSL is set up first: its clean-up at exit (registered then) runs
    // after the pool's end, so the threads, joined then, still free what
    // OpenSSL keeps for them (a job that ends while the process exits).
    // (Options 0 would set up nothing; the error texts are loaded anyway.)
    static const bool openssl_first = ::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    (void)openssl_first;
    // Joined at exit: stop() drops queued work, running calls are waited for.
    static boost::asio::thread_pool pool(blocking_pool_size());
    return pool;
}

void detail::release_thread_state() noexcept { OPENSSL_thread_stop(); }

}  // namespace vrk::core
