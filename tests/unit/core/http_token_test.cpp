/*
 * Checks three functions for HTTP header text: is_tchar for single bytes, is_token for whole
 * strings, and trim_ows for blanks at both ends. The byte test is exhaustive, the others use
 * tables, and a static_assert at the end has the compiler evaluate two calls.
 */
#include "core/http_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using vrk::http_token::is_tchar;
using vrk::http_token::is_token;
using vrk::http_token::trim_ows;

// Every byte: a tchar is exactly a visible ASCII character that is not a separator.
TEST(HttpToken, TcharIsVisibleAsciiButSeparators) {
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
    // The counter is an int because an 8-bit char could not reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool expected = i > 0x20 && i < 0x7F && separators.find(c) == std::string_view::npos;
        EXPECT_EQ(is_tchar(c), expected) << "byte " << i;
    }
}

TEST(HttpToken, Tokens) {
    struct Case {
        std::string_view text;
        bool token;
    };
    // The sv suffix keeps the NUL inside the text; a plain literal would be cut to 'a', which is a
    // token.
    const Case cases[] = {
        {"GET", true},
        {"x-vrk-billing-tag", true},
        {"!#$%&'*+-.^_`|~09azAZ", true},
        {"", false},
        {"content type", false},
        {"a\tb", false},
        {"a:b", false},
        {"json;", false},
        {"caf\xC3\xA9", false},
        {"a\0b"sv, false},
        {"\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_token(c.text), c.token) << c.text;
}

TEST(HttpToken, TrimOwsRemovesOnlySpacesAndTabsAtTheEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"\t application/json  ", "application/json"},
        {"a b", "a b"},
        {" a\t b ", "a\t b"},
        {"\r\nx\n", "\r\nx\n"},
        {"\vx\f", "\vx\f"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ows(c.text), c.trimmed) << '"' << c.text << '"';
}

static_assert(vrk::http_token::is_token("POST") && vrk::http_token::trim_ows(" x ") == "x");

}  // namespace
