// Text routines of the reader library.
#pragma once

#include <string>
#include <string_view>

namespace vrk::reader_lib {

// A fixed-width PKCS#11 text field: the bytes as UTF-8 (ill-formed sequences
// become U+FFFD), trailing blanks (0x20 only) removed; nothing else trimmed.
std::string blank_padded_text(std::string_view bytes);

// Full Unicode upper case (root locale).
std::string to_upper(std::string_view text);

}  // namespace vrk::reader_lib
