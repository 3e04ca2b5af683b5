/*
 * Reads the counters that Work objects keep and, once a burst is over, leaves the slow trim to the
 * blocking pool.
 */
#include "core/memory_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "core/blocking_pool.hpp"

namespace vrk::core {

// A caller loses the exchange and posts nothing if another moved the mark since it was read. With
// after_ 100 and the mark at 40, 139 ended is too few, 140 enough.
bool BurstTrim::trim_if_quiet() {
    if (running_.load() != 0) return false;
    const std::uint64_t ended = ended_.load();
    std::uint64_t last = ended_at_last_trim_.load();
    if (ended - last < after_) return false;
    if (!ended_at_last_trim_.compare_exchange_strong(last, ended)) return false;
    boost::asio::post(blocking_pool(), [] { ::malloc_trim(0); });
    return true;
}

}  // namespace vrk::core
