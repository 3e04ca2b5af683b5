// Readable, stable names for the cases of a parameterised test. Unless told
// otherwise, gtest names a case by its index alone and prints a parameter it
// has no printer for as its raw bytes (pointers included), so a name taken
// from one run's log need not match the next build. A suite gives a name
// generator and a printer made from the case's texts instead:
//
//     struct Case { const char* input; bool expected; };
//     void PrintTo(const Case& c, std::ostream* out) { *out << vrk::test::quoted(c.input); }
//
//     INSTANTIATE_TEST_SUITE_P(Table, MySuite, testing::Values(Case{"a b", true}, Case{"", false}),
//                              [](const testing::TestParamInfo<Case>& info) {
//                                  return vrk::test::case_name(info.index, {info.param.input});
//                              });
//
// names the cases "MySuite.Test/0_a_b" and "MySuite.Test/1_empty".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vrk::test {

// `text` in double quotes, with every byte outside printable ASCII, the quote
// and the backslash written as an escape ("\n", "\x01"): one line of plain text.
inline std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    out += ch;
                } else {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                }
        }
    }
    return out + "\"";
}

// A case's name: its index (which keeps names of like cases apart), then each
// of `texts` with every run of characters other than ASCII letters and digits
// written as one "_" and cut after 40 characters. A text with none of them
// stands as the hex of its first bytes ("x0Ax0D"), an empty one as "empty".
inline std::string case_name(std::size_t index, std::initializer_list<std::string_view> texts) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::size_t kMost = 40;
    const auto is_alnum = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    };
    std::string name = std::to_string(index);
    for (const std::string_view text : texts) {
        std::string part;
        bool gap = false;
        for (const char ch : text) {
            if (!is_alnum(ch)) {
                gap = true;
                continue;
            }
            if (gap && !part.empty()) part += '_';
            gap = false;
            part += ch;
            if (part.size() >= kMost) break;
        }
        if (part.empty() && !text.empty()) {
            for (std::size_t i = 0; i < text.size() && part.size() < kMost; ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                part += 'x';
                part += kHex[byte >> 4];
                part += kHex[byte & 0xf];
            }
        }
        name += '_';
        name += part.empty() ? "empty" : part;
    }
    return name;
}

}  // namespace vrk::test
