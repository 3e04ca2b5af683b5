#include "core/text_cut.hpp"

namespace vrk::core {

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Step back over the continuation bytes (10xxxxxx) of a sequence the cut
    // would split; a sequence is at most four bytes long.
    auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    std::size_t end = max_bytes;
    for (int steps = 0; end > 0 && steps < 3 && continues(end); ++steps) --end;
    // No UTF-8 there: no sequence to keep whole.
    if (continues(end)) end = max_bytes;
    return text.substr(0, end);
}

std::string logged_page_text(std::string_view text) {
    if (text.size() <= kLoggedPageTextBytes) return std::string(text);
    return std::string(cut_utf8(text, kLoggedPageTextBytes)) + "\xE2\x80\xA6[cut, " + std::to_string(text.size()) +
           " bytes]";
}

}  // namespace vrk::core
