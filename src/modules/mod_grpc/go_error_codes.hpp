// The card-access service's error codes (the `error_code` of a reply's GoError)
// as VRKError variants, for the modules that answer with them.
#pragma once

#include <cstdint>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::modules::mod_grpc {

// Total and pure: every code has an answer; codes the service does not define
// for a specific failure answer ReaderError.
VRKError map_go_error_code(std::int32_t code) noexcept;

}  // namespace vrk::modules::mod_grpc
