// Strict base64 (RFC 4648 section 4, canonical padding, nothing else tolerated)
// and unpadded base64url (section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrk::base64 {

std::string encode(std::string_view bytes);

// Refuses white space, line breaks, characters outside the alphabet, a missing
// or superfluous "=" and non-zero bits in the last character.
std::optional<std::string> decode(std::string_view text);

std::string encode_url(std::string_view bytes);

// Unpadded base64url; the same strictness ("=" is refused).
std::optional<std::string> decode_url(std::string_view text);

}  // namespace vrk::base64
