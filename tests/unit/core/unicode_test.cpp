#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(UnicodeUtf8, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\x00"s, true},
        {"\xC3\xA9", true},                  // é
        {"\xE2\x82\xAC", true},              // €
        {"\xF0\x9F\x98\x80", true},          // U+1F600
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xED\x9F\xBF", true},              // U+D7FF
        {"\xEE\x80\x80", true},              // U+E000
        {"\xFF", false},
        {"\x80", false},                     // lone continuation byte
        {"\xC3", false},                     // truncated
        {"\xE2\x82", false},                 // truncated
        {"\xC0\xAF", false},                 // overlong "/"
        {"\xC1\xBF", false},                 // overlong
        {"\xE0\x9F\xBF", false},             // overlong
        {"\xF0\x8F\xBF\xBF", false},         // overlong
        {"\xED\xA0\x80", false},             // surrogate U+D800
        {"\xED\xBF\xBF", false},             // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"a\xC3(", false},                   // continuation byte missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(vrk::unicode::is_valid_utf8(c.bytes), c.valid);
    }
}

TEST(UnicodeUtf8, ReplacesMaximalSubparts) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"\xFF", kFffd},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82", kFffd},                          // one truncated sequence: one U+FFFD
        {"\xF0\x9F\x98", kFffd},
        {"\xE2\x82" "A", kFffd + "A"},
        {"\xC0\xAF", kFffd + kFffd},                  // C0 can never start a sequence
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},      // surrogate: A0 is out of range after ED
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},
        {"\xF1\x80\x80\xE1\x80\xC2", kFffd + kFffd + kFffd},
        {"\x80\x80", kFffd + kFffd},
        // Unicode 15 table 3-8 example.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const std::string out = vrk::unicode::to_valid_utf8(c.bytes);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(vrk::unicode::is_valid_utf8(out));
    }
}

TEST(UnicodeUtf8, CountsScalarValues) {
    EXPECT_EQ(vrk::unicode::count_scalars(""), 0u);
    EXPECT_EQ(vrk::unicode::count_scalars("abc"), 3u);
    EXPECT_EQ(vrk::unicode::count_scalars("\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(vrk::unicode::count_scalars("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
    // A combining sequence is two scalar values.
    EXPECT_EQ(vrk::unicode::count_scalars("e\xCC\x81"), 2u);
}

TEST(UnicodeTrim, RemovesWhiteSpacePropertyOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\xC2\x85" "a" "\xC2\x85", "a"},                        // NEXT LINE U+0085
        {"\xC2\xA0" "a" "\xC2\xA0", "a"},                        // NO-BREAK SPACE
        {"\xE3\x80\x80" "a" "\xE2\x80\x83", "a"},                // IDEOGRAPHIC SPACE, EM SPACE
        {"\xE2\x80\xA8" "a" "\xE2\x80\xA9", "a"},                // LINE/PARAGRAPH SEPARATOR
        {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // ZERO WIDTH SPACE stays
        {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},                // BOM stays
        {"\x1C" "a" "\x1F", "\x1C" "a" "\x1F"},                  // separators: not White_Space
        {"\x00 a\x00"s, "\x00 a\x00"s},                          // NUL stays
        {" \xFF ", "\xFF"},                                      // ill-formed bytes are kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(std::string(vrk::unicode::trim(c.text)), c.expected);
    }
}

TEST(UnicodeLower, FullLowerCaseInRootLocale) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"ABC def 123", "abc def 123"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},          // ÉTÉ -> été
        {"I", "i"},                                           // root locale, not Turkish
        {"\xC4\xB0", "i\xCC\x87"},                            // İ -> i + combining dot (full mapping)
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
        {"\xD0\x96", "\xD0\xB6"},                             // Ж -> ж
        {"\xE1\xBA\x9E", "\xC3\x9F"},                         // capital sharp s -> ß
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(vrk::unicode::to_lower(c.text), c.expected);
    }
}

TEST(UnicodeLower, IllFormedInputBecomesReplacementCharacters) {
    EXPECT_EQ(vrk::unicode::to_lower("A\xFF" "B"), "a" + kFffd + "b");
}

TEST(UnicodeUpper, FullUpperCaseInRootLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"mei 1985", "MEI 1985"},
        {"m\xC3\xA4r", "M\xC3\x84R"},  // mär -> MÄR
        {"i", "I"},                        // root locale, not Turkish
        {"stra\xC3\x9F" "e", "STRASSE"},  // full mapping: ß -> SS
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(vrk::unicode::to_upper(text), expected) << text;
    EXPECT_EQ(vrk::unicode::to_upper("a\xFF" "b"), "A" + kFffd + "B");
}

}  // namespace
