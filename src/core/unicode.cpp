#include "core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vrk::unicode {
namespace {

struct Decoded {
    char32_t scalar;  // valid only when `ok`
    std::size_t length;
    bool ok;
};

// Decodes the sequence at `pos` (pos < text.size()) by the WHATWG UTF-8
// decoder: an ill-formed sequence is the longest prefix that could still have
// begun a well-formed one (at least one byte), so every maximal subpart turns
// into exactly one replacement character.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t scalar = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lower = 0xA0;   // no overlong forms
        if (lead == 0xED) upper = 0x9F;   // no surrogates
        needed = 2;
        scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lower = 0x90;   // no overlong forms
        if (lead == 0xF4) upper = 0x8F;   // nothing above U+10FFFF
        needed = 3;
        scalar = lead & 0x07;
    } else {
        return {0, 1, false};
    }

    std::size_t seen = 0;
    while (seen < needed) {
        const std::size_t k = pos + 1 + seen;
        if (k >= text.size()) return {0, 1 + seen, false};
        const std::uint8_t b = byte(k);
        if (b < lower || b > upper) return {0, 1 + seen, false};
        lower = 0x80;
        upper = 0xBF;
        scalar = (scalar << 6) | (b & 0x3F);
        ++seen;
    }
    return {scalar, 1 + needed, true};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(const Decoded& d) {
    return d.ok && u_isUWhiteSpace(static_cast<UChar32>(d.scalar));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.ok) return false;
        pos += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.ok) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out.append(kReplacement);
        }
        pos += d.length;
    }
    return out;
}

std::size_t count_scalars(std::string_view text) {
    // Ill-formed input counts one per replacement character it would get.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
    return count;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!is_white_space(d)) break;
        begin += d.length;
    }
    // End of the last character that is not white space (ill-formed bytes are
    // no white space and stay).
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        pos += d.length;
        if (!is_white_space(d)) end = pos;
    }
    return text.substr(begin, end - begin);
}

namespace {

template <class Map>
std::string map_case(std::string_view text, Map map) {
    const std::string valid = is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
    map(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    return map_case(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string to_upper(std::string_view text) {
    return map_case(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

}  // namespace vrk::unicode
