// The pieces of HTTP field syntax that several parsers share: token characters
// (what a method, header name or media type consists of) and optional white
// space around list items and values.
#pragma once

#include <string_view>

namespace vrk::http_token {

// A "tchar": a letter, a digit or one of !#$%&'*+-.^_`|~ (every visible ASCII
// character but the separators).
constexpr bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more tchars.
constexpr bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!is_tchar(c)) return false;
    return true;
}

// Optional white space: a space or a horizontal tab.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// `text` without the optional white space at either end.
constexpr std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace vrk::http_token
