// The algorithm-name check of the signing routes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::commons::utils {

// Passes every name that is listed (after trimming and lower-casing) or not
// blank; a blank name fails with InvalidAlgorithm.
Result<void> validate_algorithm(std::string_view name, std::span<const std::string> allowed);

}  // namespace vrk::commons::utils
