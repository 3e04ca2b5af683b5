// The device identifier: one 64-character text per user account and machine.
#pragma once

#include <string>
#include <string_view>

namespace vrk::security {

// SHA-256 of the UTF-8 bytes, as 64 lower-case hexadecimal digits.
std::string sha256_digest(std::string_view text);

// sha256_digest("<machine GUID>::<user name>"); each part is "unknown" when it
// cannot be read, and the GUID is trimmed of white space.
std::string get_vrk_machine_id();

}  // namespace vrk::security
