/*
 * Cleans reader text through UTF-8 repair and ICU case mapping, without using the process locale.
 */
#include "reader/utils.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/unicode.hpp"

namespace vrk::reader_lib {

std::string blank_padded_text(std::string_view bytes) {
    std::string text = unicode::to_valid_utf8(bytes);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string to_upper(std::string_view text) {
    auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // With the root locale "i" becomes "I" even where the system default is Turkish.
    value.toUpper(icu::Locale::getRoot());
    std::string out;
    value.toUTF8String(out);
    return out;
}

}  // namespace vrk::reader_lib
