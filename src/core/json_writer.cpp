/*
 * Escapes text for JSON strings: one function appends the quoted form, the other counts the same
 * characters without writing them. Both hold the same escape rules, which have to change together.
 */
#include "core/json_writer.hpp"

namespace vrk::json {

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (char ch : text) {
        // With a signed char, bytes from 0x80 up would be negative and pass for control characters
        // below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::size_t escaped_size(std::string_view text) noexcept {
    std::size_t size = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') size += 2;
        else if (c < 0x20) size += 6;
        else size += 1;
    }
    return size;
}

}  // namespace vrk::json
