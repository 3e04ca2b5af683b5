// The XML export document: its exact bytes, its text conversions, and that
// an XML parser reads back what went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ext_storage/ext_storage_client_sp_fs.hpp"

namespace {

using namespace vrk::ext_storage;
using std::nullopt;
using std::optional;
using std::string;

// Pins down the text of the XML export. writing_simple turns a record and a moment into a
// document, which is compared once as exact bytes and in other tests read back with pugixml. The
// moment is an argument, so date and time in the output are fixed and no test depends on the
// clock. done_when_record gives a filled record that some tests alter before writing. The
// remaining tests feed the conversion functions directly from tables, which also fix the results
// for malformed input, so that a change in those shows up.
vrk::commons::AllData done_when_record() {
    vrk::commons::AllData data;
    vrk::commons::BiometricData bio;
    bio.first_names = "Jan Peter Karel";
    bio.name = "Peeters & Zn";
    bio.birth_date = "15 MEI 1985";
    bio.birth_location = "Gent \"O'Brien\"";
    bio.card_validity_date_begin = "15.03.2020";
    data.biometric = bio;
    vrk::commons::AddressData address;
    address.street_and_number = "Rue de la Loi 16";
    address.zipcode = "1000";
    address.municipality = "Bruxelles <centre>";
    data.address = address;
    data.picture = vrk::commons::PictureData{};
    return data;
}

// 2023-10-15 09:30:05 UTC
const auto kMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1697362205));

// The layout is part of the format: a group's closing tag follows its last child on the same line,
// and no line feed ends the document. Element names count as spelled here, indentity included. The
// record has a picture, but nothing in the document comes from it. Fields the record lacks, such
// as the card number, give empty elements.
TEST(XmlDocument, ExactBytes) {
    const string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<eid>\n"
        "  <status>\n"
        "    <code>0</code>\n"
        "    <desc>OK</desc>\n"
        "    <date>20231015</date>\n"
        "    <time>093005</time></status>\n"
        "  <data>\n"
        "    <indentity>\n"
        "      <firstname>Jan</firstname>\n"
        "      <altfirstname>PeterKarel</altfirstname>\n"
        "      <thirdnameinitial></thirdnameinitial>\n"
        "      <name>Peeters &amp; Zn</name>\n"
        "      <birthdate>1985-05-15</birthdate>\n"
        "      <birthlocation>Gent &quot;O&apos;Brien&quot;</birthlocation>\n"
        "      <cardnumber></cardnumber>\n"
        "      <chipnumber></chipnumber>\n"
        "      <gender></gender>\n"
        "      <nationality></nationality>\n"
        "      <nationalnumber></nationalnumber>\n"
        "      <deliveryMunicipality></deliveryMunicipality>\n"
        "      <startdate>2020-MAAR-15</startdate>\n"
        "      <enddate></enddate>\n"
        "      <doctype></doctype></indentity>\n"
        "    <address>\n"
        "      <fullstreet>Rue de la Loi 16</fullstreet>\n"
        "      <parsedstreet>\n"
        "        <street>Rue de la Loi</street>\n"
        "        <number>16</number>\n"
        "        <numberExtra></numberExtra></parsedstreet>\n"
        "      <zipcode>1000</zipcode>\n"
        "      <municipality>Bruxelles &lt;centre&gt;</municipality>\n"
        "      <isLeavingAbroad>0</isLeavingAbroad></address></data></eid>";
    EXPECT_EQ(writing_simple(done_when_record(), kMoment), expected);
}

// What a parser reads back is what went in; control characters XML cannot
// carry become U+FFFD, tab, line feed and carriage return stay.
TEST(XmlDocument, ParsesBackToTheRecord) {
    auto data = done_when_record();
    // The literal is split after \x01 because the digit 2 would otherwise be read as part of the
    // hex escape. The length 7 counts 5, 9, \x01, 2, tab, 3 and \x1f.
    data.biometric->card_number = string("59\x01" "2\t3\x1f", 7);
    data.biometric->nationality = "Belg\r\nBelge";
    data.biometric->third_name = "É";
    const string text = writing_simple(data, kMoment);
    pugi::xml_document doc;
    // parse_declaration keeps the XML declaration as a node, which pugixml drops by default, so
    // first_child() below is the declaration and not eid. parse_eol turns CR LF into a single line
    // feed, as the nationality check expects.
    const auto parsed = doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration | pugi::parse_eol);
    ASSERT_TRUE(parsed) << parsed.description();
    EXPECT_STREQ(doc.first_child().attribute("version").value(), "1.0");
    EXPECT_STREQ(doc.first_child().attribute("encoding").value(), "UTF-8");
    const auto identity = doc.child("eid").child("data").child("indentity");
    EXPECT_STREQ(identity.child_value("name"), "Peeters & Zn");
    EXPECT_STREQ(identity.child_value("birthlocation"), "Gent \"O'Brien\"");
    // The bytes EF BF BD are U+FFFD in UTF-8. Both control characters turned into it, while the
    // tab between 2 and 3 stayed.
    EXPECT_STREQ(identity.child_value("cardnumber"), "59\xEF\xBF\xBD" "2\t3\xEF\xBF\xBD");
    EXPECT_STREQ(identity.child_value("thirdnameinitial"), "É");
    EXPECT_STREQ(identity.child_value("nationality"), "Belg\nBelge");  // a parser normalises CR LF
    const auto address = doc.child("eid").child("data").child("address");
    EXPECT_STREQ(address.child_value("municipality"), "Bruxelles <centre>");
    EXPECT_STREQ(address.child("parsedstreet").child_value("number"), "16");
    EXPECT_STREQ(doc.child("eid").child("status").child_value("date"), "20231015");
}

// The code points of UTF-8 text; -1 for a byte that starts no character.
std::vector<long> code_points(const string& text) {
    std::vector<long> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length: 0 means one byte, 110 two, 1110 three
        // and 11110 four. A continuation byte (10) or anything from F8 up gives 0.
        const int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text is marked too. Only one byte is skipped, so
        // decoding picks up again at the next possible start.
        if (length == 0 || i + length > text.size()) {
            out.push_back(-1);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the first byte, and each further byte adds six. For
        // EF BF BD the length is 3 and the mask 0F: F, then 3FF, then FFFD.
        long c = length == 1 ? b : b & (0x7F >> length);
        for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// The ranges leave out the surrogates D800 to DFFF as well as FFFE and FFFF. The -1 that
// code_points gives for a bad byte lies outside them all, so it fails here too.
bool is_xml_char(long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Card text holding every character that XML 1.0 does not allow (and bytes
// that are no UTF-8 at all): the export holds U+FFFD in their place, so every
// character of it is one XML allows, and a parser reads it back; the
// characters XML allows, up to its bounds, come back unchanged.
TEST(XmlDocument, CharactersXmlDoesNotAllowBecomeReplacementCharacters) {
    const string kReplacement = "\xEF\xBF\xBD";
    std::vector<std::pair<string, string>> pieces;  // what the card holds, what the export holds
    // Starts at 0, so a NUL is among the pieces; the string is built with a count because a C
    // string would end there.
    for (int c = 0; c < 0x20; ++c) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        pieces.emplace_back(string(1, static_cast<char>(c)), kReplacement);
    }
    for (const char* forbidden : {"\xEF\xBF\xBE", "\xEF\xBF\xBF",  // U+FFFE, U+FFFF
                                  "\xED\xA0\x80", "\xED\xBF\xBF",  // surrogates, as CESU-8 writes them
                                  "\xFF", "\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        // An empty second part means one or more U+FFFD, without fixing how many an ill-formed
        // sequence such as C0 AF yields.
        pieces.emplace_back(forbidden, "");
    }
    // These sit at the edges of the allowed ranges: U+D7FF, U+E000, U+FFFD, U+10000 and U+10FFFF.
    // U+FDD0 is a noncharacter that XML still allows. The forbidden F4 90 80 80 above would be
    // 110000, one past the last.
    for (const char* allowed : {"\x7F", "\xC2\x85", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBD",
                                "\xEF\xB7\x90", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
        pieces.emplace_back(allowed, allowed);
    }
    // The leading < shows that escaping still works beside the replacements. No piece contains a
    // bar, so the bars mark where each piece ends, and an ill-formed piece must not swallow the
    // one after it.
    string held = "<";
    for (const auto& [in, out] : pieces) held += in + "|";
    auto data = done_when_record();
    data.biometric->name = held;
    // The same text goes into two identity fields and one address field, so the replacement is
    // checked in both parts of the document.
    data.biometric->nationality = held;
    data.address = vrk::commons::AddressData{};
    data.address->municipality = held;

    const string text = writing_simple(data, kMoment);
    const auto points = code_points(text);
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_TRUE(is_xml_char(points[i])) << "character " << i << ": " << points[i];

    pugi::xml_document doc;
    const auto parsed = doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration);
    ASSERT_TRUE(parsed) << parsed.description();
    const auto identity = doc.child("eid").child("data").child("indentity");
    const auto address = doc.child("eid").child("data").child("address");
    const string name = identity.child_value("name");
    // Each piece in order: an ill-formed byte sequence is one or more U+FFFD.
    std::size_t at = 1;
    ASSERT_EQ(name.substr(0, 1), "<");
    for (const auto& [in, out] : pieces) {
        SCOPED_TRACE(testing::PrintToString(in));
        // For the first piece, a NUL, the text starts with < and the three bytes of U+FFFD, so at
        // is 1, bar is 4 and the next piece starts at 5.
        const auto bar = name.find('|', at);
        ASSERT_NE(bar, string::npos);
        const string got = name.substr(at, bar - at);
        if (out.empty()) {
            ASSERT_FALSE(got.empty());
            // Steps by the three bytes of U+FFFD; a leftover of one or two bytes gives a shorter
            // substring and fails the comparison.
            for (std::size_t k = 0; k < got.size(); k += kReplacement.size())
                EXPECT_EQ(got.substr(k, kReplacement.size()), kReplacement);
        } else {
            EXPECT_EQ(got, out);
        }
        at = bar + 1;
    }
    // Nothing may follow the last bar, so text added at the end would be noticed.
    EXPECT_EQ(at, name.size());
    EXPECT_EQ(string(identity.child_value("nationality")), name);
    EXPECT_EQ(string(address.child_value("municipality")), name);
}

// Missing parts give empty elements (the birth date its default), never a failure.
TEST(XmlDocument, MissingPartsGiveEmptyElements) {
    const string text = writing_simple(vrk::commons::AllData{}, kMoment);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));
    const auto identity = doc.child("eid").child("data").child("indentity");
    EXPECT_STREQ(identity.child_value("firstname"), "");
    EXPECT_STREQ(identity.child_value("altfirstname"), "");
    EXPECT_STREQ(identity.child_value("birthdate"), "1970-01-01");
    EXPECT_STREQ(identity.child_value("startdate"), "");
    EXPECT_STREQ(doc.child("eid").child("data").child("address").child("parsedstreet").child_value("street"), "");
    // pugixml returns an empty string for a missing element too, so the checks above cannot show
    // that an element is there. The count does: 33 lines without a final line feed give 32, the
    // same as in the full document of the exact-bytes test.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
}

TEST(XmlDocument, TwoDocumentsDifferOnlyInDateAndTime) {
    const auto a = writing_simple(done_when_record(), kMoment);
    // 40 days and 7 seconds later is 2023-11-24 09:30:12, so both fields change, to 20231124 and
    // 093012.
    const auto b = writing_simple(done_when_record(), kMoment + std::chrono::hours(24 * 40) + std::chrono::seconds(7));
    // Takes a copy, so the originals stay intact. Both tags are 6 characters long, so adding 6
    // lands on the first digit, and the 8 digits of the date or the 6 of the time go.
    const auto cut = [](string s) {
        s.erase(s.find("<date>") + 6, 8);
        s.erase(s.find("<time>") + 6, 6);
        return s;
    };
    EXPECT_NE(a, b);
    EXPECT_EQ(cut(a), cut(b));
}

// Text that splits into two or three parts, at spaces or else at dots, is rearranged; one or four
// parts come back unchanged. Spaces come first: 15. MEI. 1985 splits into 15., MEI. and 1985, the
// dot makes the month unknown, and the result is 1985-01-15. with its dot. Days are not padded,
// and an unknown month such as MAART or fév becomes 01.
TEST(XmlConversions, BirthDate) {
    const struct {
        optional<string> in;
        string out;
    } cases[] = {
        {"15 MEI 1985", "1985-05-15"}, {"15.MEI.1985", "1985-05-15"}, {"15 mei 1985", "1985-05-15"},
        {"3 AOUT 2001", "2001-08-3"},  {"15 MAART 1985", "1985-01-15"}, {"15 MEI", "-05-15"},
        {"15. MEI. 1985", "1985-01-15."}, {"1 2 3 4", "1 2 3 4"}, {"19850515", "19850515"},
        {nullopt, "1970-01-01"},       {"  15  MÄR  1985 ", "1985-03-15"}, {"1 JAN 1990", "1990-01-1"},
        {"15 fév 1985", "1985-01-15"}, {"15 dez 1985", "1985-12-15"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_birthdate(c.in), c.out) << c.in.value_or("(absent)");
}

// Splits at dots only and trims nothing, so in 15. 03. 2020 the month with its leading space is
// unknown and becomes JAN, and the year keeps its space. Two parts leave the year empty, and other
// counts come back unchanged. An absent value gives an empty text, not a default date.
TEST(XmlConversions, Validity) {
    const struct {
        optional<string> in;
        string out;
    } cases[] = {
        {"15.03.2020", "2020-MAAR-15"}, {"01.02.2021", "2021-FEB-01"}, {"1.2.2021", "2021-FEB-1"},
        {"01.13.2021", "2021-JAN-01"},  {"01/02/2021", "01/02/2021"}, {"15. 03. 2020", " 2020-JAN-15"},
        {nullopt, ""},                  {"15.12", "-DEC-15"},         {"1.2.3.4", "1.2.3.4"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_validity(c.in), c.out) << c.in.value_or("(absent)");
}

// The number is the first word if that is numeric, otherwise the last, so 2 Place 12 gives 2.
// Other words equal to it go as well: Rue 1 Mai 1 loses both and keeps a double space. A lone 12
// stays the street, and 12B is no number.
TEST(XmlConversions, Street) {
    const struct {
        optional<string> in;
        string street, number;
    } cases[] = {
        {"Rue de la Loi 16", "Rue de la Loi", "16"},
        {"16 Rue de la Loi", "Rue de la Loi", "16"},
        {"Kerkstraat 12B", "Kerkstraat 12B", ""},
        {"Rue 1 Mai 1", "Rue  Mai", "1"},
        {"12", "12", ""},
        {nullopt, "", ""},
        // Whole words only: the number inside another word stays.
        {"Avenue 10 Juin 1", "Avenue 10 Juin", "1"},
        {"Rue 1er Mai 1", "Rue 1er Mai", "1"},
        {"2 Place 12", "Place 12", "2"},
        {"Straße ٣", "Straße", "٣"},  // an Arabic-Indic digit is numeric
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(absent)"));
        EXPECT_EQ(parse_street(c.in), std::make_pair(c.street, c.number));
    }
}

// The first word is the first name, and the others are joined without a space. Words equal to the
// first are dropped wherever they stand, so Jan Jan Piet leaves Piet, but Jannes stays because
// whole words are compared.
TEST(XmlConversions, FirstNames) {
    const struct {
        optional<string> in;
        string first, others;
    } cases[] = {
        {"Jan Peter Karel", "Jan", "PeterKarel"}, {"Jan", "Jan", ""},         {"Jan Jannes", "Jan", "Jannes"},
        {"Jan Jan Piet", "Jan", "Piet"},          {" Anne  Marie ", "Anne", "Marie"}, {nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.value_or("(absent)"));
        EXPECT_EQ(split_first_names(c.in), std::make_pair(c.first, c.others));
    }
}

TEST(XmlConversions, MonthTables) {
    const std::pair<string, string> names[] = {
        {"JAN", "01"}, {"FEV", "02"}, {"mars", "03"}, {"mär", "03"}, {" apr ", "04"}, {"MAI", "05"}, {"JUIN", "06"},
        {"JUIL", "07"}, {"AOUT", "08"}, {"SEPT", "09"}, {"okt", "10"}, {"NOV", "11"}, {"DEZ", "12"},
        {"MAART", "01"}, {"", "01"},
    };
    // Case and surrounding spaces do not matter here, but the name must match as a whole. Anything
    // unknown, MAART and the empty text included, falls back to 01 without an error.
    for (const auto& [in, out] : names) EXPECT_EQ(resolve_month_name_to_number(in), out) << in;
    const std::pair<string, string> numbers[] = {
        {"02", "FEB"}, {"2", "FEB"}, {"03", "MAAR"}, {"9", "SEP"}, {"10", "OKT"}, {"12", "DEC"},
        {"01", "JAN"}, {"1", "JAN"}, {"", "JAN"},    {" 3", "JAN"}, {"13", "JAN"},
    };
    // Unlike the names, numbers are not trimmed: 3 with a leading space falls back to JAN, as do
    // 13 and the empty text. One digit or two makes no difference, so 2 and 02 both give FEB.
    for (const auto& [in, out] : numbers) EXPECT_EQ(resolve_month_number_to_name(in), out) << in;
}

TEST(XmlConversions, Escape) {
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // The explicit length is needed because the text starts with a NUL, where a plain C string
    // would end. The two control characters are replaced, while tab, line feed, carriage return
    // and 7F pass through.
    EXPECT_EQ(xml_escape(string("\x00\x07\t\n\r\x7f", 6)), "\xEF\xBF\xBD\xEF\xBF\xBD\t\n\r\x7f");
    EXPECT_EQ(xml_escape("Öğ €"), "Öğ €");
}

}  // namespace
