// The log targets of the Distribution Service code: the DS module's own and
// that of the client and the flows built on it.
#pragma once

#include <string_view>

namespace vrk::ds {

inline constexpr std::string_view kDsTarget = "vrk_api::ds::ds";
inline constexpr std::string_view kDsClientTarget = "vrk_api::ds::ds_client";

}  // namespace vrk::ds
