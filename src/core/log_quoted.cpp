// The quoted form of a text (`quoted`): what a log line shows of a value
// that may hold spaces, quotes, controls or text that is no UTF-8.
#include "core/log.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace vrk::log {

namespace {

// Whether a character outside ASCII is shown as it is in the quoted form:
// not a control, format, surrogate, private-use, unassigned or separator
// character, and not a combining mark that would attach to the quote before it.
bool prints(unsigned cp) {
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto escape_scalar = [&](unsigned cp) {
        out += "\\u{";
        fmt::format_to(std::back_inserter(out), "{:x}", cp);
        out += '}';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        escape_scalar(c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: checked, so that stray bytes show as \xNN.
        std::size_t length = 0;
        unsigned cp = 0;
        unsigned min = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2, cp = c & 0x1f, min = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3, cp = c & 0x0f, min = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4, cp = c & 0x07, min = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) {
                valid = false;
            } else {
                cp = (cp << 6) | (byte(i + k) & 0x3f);
            }
        }
        valid = valid && cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (!valid) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            ++i;
            continue;
        }
        if (!prints(cp)) {
            escape_scalar(cp);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace vrk::log
