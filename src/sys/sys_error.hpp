// The failure of a host operation (starting a program, copying a file): what
// failed, in the product's own words, and the operating system's error.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace vrk::sys {

// Logging target of the host services.
inline constexpr std::string_view kSystemTarget = "vrk_api::sys::system";

struct SysError {
    std::string context;   // e.g. "Failed to start vrk-reg"
    std::error_code error;  // the operating system's error

    // "<context>: <system message> (os error <n>)".
    std::string message() const;
};

}  // namespace vrk::sys
