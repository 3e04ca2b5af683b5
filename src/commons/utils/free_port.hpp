// The free-port search of start-up: which loopback TCP ports can be listened on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vrk::commons::utils {

// The first port from a start point up to `max` that is not excluded and that a
// TCP listener can bind on 127.0.0.1. With `random` the start is drawn
// uniformly from [min, max] (absent when max < min); otherwise it is `min`.
// Ends the process when no candidate is free: start-up cannot go on without it.
std::optional<std::uint16_t> get_rnd_free_port(std::uint16_t min, std::uint16_t max,
                                               std::span<const std::uint16_t> excluded, bool random);

// Whether a TCP listener can be bound on 127.0.0.1 at `port` right now.
bool is_port_free(std::uint16_t port);

}  // namespace vrk::commons::utils
