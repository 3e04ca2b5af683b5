// The name sanitiser of received files, the application-data folder and the
// paging of folder listings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "modules/mod_filex/filex_info.hpp"
#include "modules/mod_filex/filex_received.hpp"

namespace vrk::modules::mod_filex {
namespace {

// Unwanted characters are dropped, not replaced, and the rest closes up: "../../x.txt" loses its
// two slashes and becomes "....x.txt". An empty result means that no usable name is left.
TEST(SanitizeFileName, OneComponentByTheWindowsRules) {
    // Device names are refused in either case and with endings, so "Lpt9.tar.gz" gives nothing,
    // while "COM10" and "console" only resemble one and stay. Spaces and dots go from the end, but
    // a leading space is kept. The control characters U+0080 to U+009F are dropped and U+00A0 is
    // not. Some literals are split because a hex escape would swallow a following "b" or "c".
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x.txt", "....x.txt"},
        {"..\\..\\x.txt", "....x.txt"},
        {"C:\\Windows\\x.txt", "CWindowsx.txt"},
        {"a/b.txt", "ab.txt"},
        {"x\\..\\y", "x..y"},
        {"C:", "C"},
        {"..", ""},
        {"...", ""},
        {"", ""},
        {"CON", ""},
        {"con.txt", ""},
        {"Lpt9.tar.gz", ""},
        {"COM0", ""},
        {"COM10", "COM10"},
        {"console", "console"},
        {"name. . ", "name"},
        {" a b ", " a b"},
        {"a\tb\x1f", "ab"},
        {"a\xc2\x80" "b\xc2\x9f" "c\xc2\xa0", "abc\xc2\xa0"},
        {"q?<>*|\"", "q"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_file_name(c.in), c.out);
    }
}

TEST(SanitizeFileName, CutsAt255BytesOnACharacterBoundary) {
    EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(255, 'a'));
    // 127 two-byte characters and a third byte: the cut falls inside the 128th.
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "\xc3\xa9";
    // One byte and 127 two-byte characters make 1 + 254 = 255, so the cut falls between two
    // characters and the full length is used.
    EXPECT_EQ(sanitize_file_name("x" + accents).size(), 255u);
    EXPECT_EQ(sanitize_file_name(accents).size(), 254u);
    // Bytes that are no UTF-8: the cut steps back over at most three
    // continuation bytes, so the name never falls to "." or "..".
    const std::string stray(300, '\x83');
    // The cut at 255 steps back three bytes to 252, which is the dot and 251 stray bytes. With two
    // dots in front, 250 remain.
    EXPECT_EQ(sanitize_file_name("." + stray), "." + stray.substr(0, 251));
    EXPECT_EQ(sanitize_file_name(".." + stray), ".." + stray.substr(0, 250));
    // A four-byte character cut through still goes whole.
    EXPECT_EQ(sanitize_file_name(std::string(252, 'a') + "\xf0\x9f\x98\x80" "b"), std::string(252, 'a'));
}

// An absolute XDG_DATA_HOME wins; a relative or unset one gives way to .local/share below HOME.
// The test changes the environment of the whole process, so it puts both variables back.
TEST(AppDataFolder, TheXdgFolderElseTheHomeFolders) {
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied into strings because setenv may invalidate the pointers that getenv returned.
    const std::optional<std::string> data = saved_data ? std::optional<std::string>(saved_data) : std::nullopt;
    const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/here", 1);
    EXPECT_EQ(app_data_folder(), std::filesystem::path("/data/here"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(app_data_folder(), std::filesystem::path("/home/someone/.local/share"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_folder(), std::filesystem::path("/home/someone/.local/share"));
    // The variable is unset at this point, so there is work to do only if it had a value. HOME was
    // overwritten and needs both branches.
    if (data) ::setenv("XDG_DATA_HOME", data->c_str(), 1);
    if (home) {
        ::setenv("HOME", home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(PageOf, PagingOnlyWithStartAndSize) {
    using Names = std::vector<std::string>;
    // Unsorted and in mixed case, so an untouched list can be told from a sorted one. By bytes the
    // order is B, a, b, c, as capitals come before small letters.
    const Names listed{"c", "a", "B", "b"};
    // The largest 64-bit value. Added to a start of 3 it would wrap round to 2, so the end of a
    // page cannot be found by plain addition.
    const std::uint64_t huge = ~std::uint64_t{0};
    // Without both start and size the list comes back as it was, even if an order is given. With
    // both, sorting comes before cutting: start 1 and size 2 take "a", "b" from B, a, b, c and
    // "b", "a" from c, b, a, B.
    const struct {
        const char* name;
        PageQuery query;
        Names page;
    } cases[] = {
        {"nothing", {}, listed},
        {"start alone", {2, std::nullopt, std::nullopt}, listed},
        {"sort alone", {std::nullopt, std::nullopt, SortOrder::DESC}, listed},
        {"ascending by bytes", {0, 4, std::nullopt}, {"B", "a", "b", "c"}},
        {"a page", {1, 2, SortOrder::ASC}, {"a", "b"}},
        {"descending", {1, 2, SortOrder::DESC}, {"b", "a"}},
        {"empty", {0, 0, std::nullopt}, {}},
        {"start at the end", {4, 1, std::nullopt}, {}},
        {"start beyond", {huge, huge, std::nullopt}, {}},
        {"size beyond", {3, huge, std::nullopt}, {"c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_of(listed, c.query), c.page);
    }
}

}  // namespace
}  // namespace vrk::modules::mod_filex
