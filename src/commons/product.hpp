// The product's name as the programs show it: in their help and version
// texts and in the launcher's log lines.
#pragma once

#include <string_view>

namespace vrk::commons {

inline constexpr std::string_view kProductName = "Halvane";

}  // namespace vrk::commons
