// The registry start for tasks on an event loop: the pause after the spawn is
// a timer wait, so the loop's other tasks go on meanwhile.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "sys/child_process.hpp"

namespace vrk::sys {

// spawn_registry, then (when it started) waits kRegistryStartPause on a timer
// of the calling coroutine's executor before answering the process id.
boost::asio::awaitable<Result<std::uint32_t, SysError>> start_registry_async(RegistryStartParams params);

}  // namespace vrk::sys
