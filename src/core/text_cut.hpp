// Bounds on text that comes from outside (pages, callers) before it is kept
// or written to a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrk::core {

// The longest prefix of `text` that has at most `max_bytes` bytes and does not
// end inside a UTF-8 sequence (text that is no UTF-8 there is cut where asked).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The most of a page's text a log line carries.
inline constexpr std::size_t kLoggedPageTextBytes = 1024;

// `text` for a log line: whole up to kLoggedPageTextBytes, else cut there and
// followed by "…[cut, N bytes]" (N the whole text's size).
std::string logged_page_text(std::string_view text);

}  // namespace vrk::core
