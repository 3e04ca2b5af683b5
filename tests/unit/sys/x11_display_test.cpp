// The X display's name and cookie as vrk-api reads them before it opens the
// display itself: DISPLAY's forms, and the entry of the authority file X
// clients take for a display.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/x11_display.hpp"

namespace vrk::sys {
namespace {

// A display without a host, or with unix before the colon, is a local socket and has an empty
// host. Any other accepted host means TCP: brackets around an IPv6 address are removed, and tcp/
// without a host stands for localhost. A screen left out is 0, but a dot with no digits after it
// is refused.
TEST(X11DisplayName, FormsOfDisplay) {
    struct Case {
        std::string display;
        bool ok;
        // The defaults let a refused row give just its text and false.
        bool tcp = false;
        std::string host = {};
        int number = 0;
        int screen = 0;
    };
    const Case cases[] = {
        {":0", true, false, "", 0, 0},
        {":12.1", true, false, "", 12, 1},
        {"unix:3", true, false, "", 3, 0},
        {"unix/:4", true, false, "", 4, 0},
        {"localhost:10", true, true, "localhost", 10, 0},
        {"localhost:10.0", true, true, "localhost", 10, 0},
        {"127.0.0.1:2", true, true, "127.0.0.1", 2, 0},
        {"[::1]:5", true, true, "::1", 5, 0},
        {"tcp/:7", true, true, "localhost", 7, 0},
        {"tcp/host.example:1", true, true, "host.example", 1, 0},
        {"", false},
        {"0", false},
        {":", false},
        {":x", false},
        {":1.", false},
        {":-1", false},
        {":99999999", false},
        {"host::0", false},  // DECnet
        {"/tmp/launch-abc/:0", false},
        {"tcp/unix:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        const auto name = parse_x_display(c.display);
        ASSERT_EQ(name.has_value(), c.ok);
        // A refused row ends here, as there is no value to read the fields from.
        if (!name) continue;
        EXPECT_EQ(name->tcp, c.tcp);
        EXPECT_EQ(name->host, c.host);
        EXPECT_EQ(name->number, c.number);
        EXPECT_EQ(name->screen, c.screen);
    }
}

// Writes the length as two bytes, high byte first, and then the bytes themselves: box becomes 00
// 03 62 6f 78. A text over 65535 bytes would not fit this length.
std::string authority_field(const std::string& bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
}
// The order is family, address, number, name, data. The display number is a text such as "1", not
// a binary value.
std::string authority_entry(std::uint16_t family, const std::string& address, const std::string& number, const std::string& name,
                  const std::string& data) {
    return std::string{static_cast<char>(family >> 8), static_cast<char>(family & 0xff)} + authority_field(address) +
           authority_field(number) + authority_field(name) + authority_field(data);
}

TEST(X11Authority, EntriesAreReadUpToOneCutOff) {
    // The length 3 is given because the data starts with a zero byte, at which a plain C string
    // would end and leave the data empty.
    const std::string one = authority_entry(kXFamilyLocal, "box", "1", "MIT-MAGIC-COOKIE-1", std::string("\x00\xff\x10", 3));
    const std::string two = authority_entry(kXFamilyInternet, std::string("\x7f\0\0\x01", 4), "", "XDM-AUTHORIZATION-1", "k");
    const auto entries = parse_x_authority(one + two);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].family, kXFamilyLocal);
    EXPECT_EQ(entries[0].address, "box");
    EXPECT_EQ(entries[0].number, "1");
    EXPECT_EQ(entries[0].data, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(entries[1].name, "XDM-AUTHORIZATION-1");
    // A length beyond the bytes ends the list there; so does a lone byte.
    for (std::size_t cut = 1; cut < two.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The second entry is cut at every length from one byte to one short of complete. The
        // first entry must survive each time, and no partial second one may appear.
        EXPECT_EQ(parse_x_authority(one + two.substr(0, cut)).size(), 1u);
    }
    std::string claims_more = one;
    // Bytes 0 and 1 are the family, so byte 2 is the high half of the address's length. The length
    // grows from 3 to 0x7f03, which is 32515 and far more than the bytes that follow.
    claims_more[2] = '\x7f';  // the address's length
    EXPECT_TRUE(parse_x_authority(claims_more).empty());
}

TEST(X11Authority, TheEntryXClientsTakeForADisplay) {
    const std::string cookie = "MIT-MAGIC-COOKIE-1";
    // Each entry's data is a different letter, so the result tells which one was taken. Entry a
    // has another host, b another number and c another kind of cookie; e repeats d and must lose
    // to it because it comes later.
    const std::vector<XAuthority> file = parse_x_authority(
        authority_entry(kXFamilyLocal, "other-host", "1", cookie, "a") + authority_entry(kXFamilyLocal, "box", "2", cookie, "b") +
        authority_entry(kXFamilyLocal, "box", "1", "XDM-AUTHORIZATION-1", "c") + authority_entry(kXFamilyLocal, "box", "1", cookie, "d") +
        authority_entry(kXFamilyLocal, "box", "1", cookie, "e") + authority_entry(kXFamilyInternet, std::string("\x0a\0\0\x05", 4), "", cookie, "f") +
        authority_entry(kXFamilyWild, "", "7", cookie, "g"));
    struct Case {
        std::uint16_t family;
        std::string address;
        int number;
        std::string data;  // empty: none
    };
    const Case cases[] = {
        {kXFamilyLocal, "box", 1, "d"},  // the first entry of the kind spoken, host and number
        {kXFamilyLocal, "box", 2, "b"},
        {kXFamilyLocal, "box", 3, ""},
        {kXFamilyInternet, std::string("\x0a\0\0\x05", 4), 4, "f"},  // no number: every display of that host
        {kXFamilyInternet, std::string("\x0a\0\0\x06", 4), 4, ""},
        {kXFamilyInternet6, std::string(16, '\0'), 7, "g"},  // the wild family: any host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " " + std::to_string(c.number));
        // The number is an int here but a text in the entries. The wild entry ignores the host yet
        // still needs its number 7, which is why box with display 3 finds nothing.
        const auto picked = pick_x_authority(file, c.family, c.address, c.number);
        ASSERT_EQ(picked.has_value(), !c.data.empty());
        if (picked) {
            EXPECT_EQ(picked->data, c.data);
        }
    }
}

}  // namespace
}  // namespace vrk::sys
