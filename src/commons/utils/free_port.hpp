// The free-port search used at start-up and the algorithm-name check of the
// signing routes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::commons::utils {

// The first port from a start point up to `max` that is not excluded and that a
// TCP listener can bind on 127.0.0.1. With `random` the start is drawn
// uniformly from [min, max] (absent when max < min); otherwise it is `min`.
// Ends the process when no candidate is free: start-up cannot go on without it.
std::optional<std::uint16_t> get_rnd_free_port(std::uint16_t min, std::uint16_t max,
                                               std::span<const std::uint16_t> excluded, bool random);

// Whether a TCP listener can be bound on 127.0.0.1 at `port` right now.
bool is_port_free(std::uint16_t port);

// Passes every name that is listed (after trimming and lower-casing) or not
// blank; a blank name fails with InvalidAlgorithm.
Result<void> validate_algorithm(std::string_view name, std::span<const std::string> allowed);

}  // namespace vrk::commons::utils
