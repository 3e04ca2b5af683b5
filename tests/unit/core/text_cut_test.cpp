/*
 * Checks that cut_utf8 shortens text to a byte limit without splitting a UTF-8 sequence, and that
 * logged_page_text keeps at most 1024 bytes of the text, adding an ellipsis and the full byte
 * count when it cuts.
 */
#include "core/text_cut.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vrk::core::cut_utf8;
using vrk::core::logged_page_text;

TEST(TextCut, CutsOnlyBetweenCharacters) {
    const struct {
        std::string text;
        std::size_t max;
        std::string kept;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},  // a 2-byte sequence split after its lead
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"a\xE2\x82\xAC", 3, "a"},  // 3 bytes, split after the second
        {"a\xF0\x9F\x98\x80" "b", 4, "a"},  // 4 bytes, split after the third
        {"a\xF0\x9F\x98\x80" "b", 5, "a\xF0\x9F\x98\x80"},
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // no UTF-8: cut where asked
    };
    for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.kept) << c.text << " " << c.max;
}

TEST(TextCut, LoggedPageTextIsAtMostOneKibibyteAndSaysSo) {
    EXPECT_EQ(logged_page_text(""), "");
    const std::string full(1024, 'a');
    EXPECT_EQ(logged_page_text(full), full);
    EXPECT_EQ(logged_page_text(full + "b"), full + "\xE2\x80\xA6[cut, 1025 bytes]");
    // The two-byte character takes offsets 1023 and 1024 of 1101 bytes, so a cut at 1024 would
    // split it and only 1023 bytes are kept.
    const std::string accents = "a" + std::string(1100, 'x').replace(1022, 2, "\xC3\xA9");
    EXPECT_EQ(logged_page_text(accents), accents.substr(0, 1023) + "\xE2\x80\xA6[cut, 1101 bytes]");
}

}  // namespace
