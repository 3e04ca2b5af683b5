// What the information routes and the registry client report about the host
// and the OS user, read from the OS at each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/info.hpp"

namespace vrk::sys {

// The host name up to its first ".", ASCII letters lower-cased, every other
// byte kept (bad UTF-8 becomes U+FFFD); "localhost" when it cannot be read.
std::string netbios_name();
// The NetBIOS form of a host name as the OS gave it.
std::string netbios_form(std::string_view host_name);

// The OS account name of this process; "unknown" when it cannot be read.
std::string os_user_name();

// The parts of the information answer.
commons::InfoOS info_os();
commons::InfoRuntime info_runtime();
commons::InfoUser info_user();

// RFC 3339 times: UTC with nine fraction digits and "Z"; local time with its
// offset ("+00:00" at UTC, never "Z") and the shortest exact fraction (none
// on a whole second).
std::string utc_time_text(std::int64_t seconds, std::uint32_t nanoseconds);
std::string local_time_text(std::int64_t seconds, std::uint32_t nanoseconds, long offset_seconds);

}  // namespace vrk::sys
