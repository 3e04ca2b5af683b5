// Unicode helpers over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrk::unicode {

bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed sequence by U+FFFD (maximal subparts, as WHATWG does).
std::string to_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values; the text must be valid UTF-8.
std::size_t count_scalars(std::string_view text);

// Removes leading and trailing characters with the White_Space property.
std::string_view trim(std::string_view text);

// Full Unicode lower case (root locale).
std::string to_lower(std::string_view text);
// Full Unicode upper case (root locale): "straße" gives "STRASSE".
std::string to_upper(std::string_view text);

}  // namespace vrk::unicode
