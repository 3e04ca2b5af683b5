// The log target of the device key operations, shared by the key files, the
// key store, the signer and the device identifier.
#pragma once

#include <string_view>

namespace vrk::security {

// Log target of the key operations.
inline constexpr std::string_view kKeysLogTarget = "vrk_api::security::sec";

}  // namespace vrk::security
