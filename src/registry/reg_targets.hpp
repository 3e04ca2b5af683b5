// The start-up log target of vrk-reg, for start-up and the steps it runs
// (the consent key's load among them); the default filter does not enable it.
#pragma once

#include <string_view>

namespace vrk::registry {

inline constexpr std::string_view kRegMainTarget = "vrk_reg";

}  // namespace vrk::registry
