/*
 * Reads JSON text into records through vrk::json::read_record and checks the values, or the error
 * text when a body is refused. The record types in reader_test each supply a fields() list that
 * ties keys to members, and its order is also the order of the array form and of written output.
 * Helpers complete partial bodies so that a case shows just the member it is about. The refusal
 * tables cover syntax, encoding, type and range, and further tests cover what an error text may
 * contain.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"

namespace reader_test {

enum class Colour { Red, Green, Blue };
inline constexpr std::array<std::string_view, 3> kColourNames{"Red", "Green", "Blue"};
// Names stand at the position of their enumerator, so Green, value 1, is entry 1. The unnamed
// parameter serves only to pick the overload by type, and the span points to the constexpr array,
// which lives for the whole program.
constexpr std::span<const std::string_view> json_enum_names(Colour) { return kColourNames; }

// One field of every kind, each once optional and once required.
struct Sample {
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<std::uint64_t> number;
    std::optional<Colour> colour;
    std::string need_text;
    bool need_flag = false;
    std::uint64_t need_number = 0;
    Colour need_colour = Colour::Red;

    // A std::optional member may be absent or null, while a plain one must be present; its
    // initializer does not stand in for a missing key. The order matters: in the array form the
    // third element is read as 'number'.
    static constexpr auto fields() {
        using vrk::record::field;
        return std::tuple{
            field("text", &Sample::text),           field("flag", &Sample::flag),
            field("number", &Sample::number),       field("colour", &Sample::colour),
            field("needText", &Sample::need_text),  field("needFlag", &Sample::need_flag),
            field("needNumber", &Sample::need_number), field("needColour", &Sample::need_colour),
        };
    }
};

struct Loose {
    std::optional<std::string> a;
    std::optional<std::uint64_t> b;

    static constexpr auto fields() {
        using vrk::record::field;
        return std::tuple{field("a", &Loose::a), field("b", &Loose::b)};
    }
};

// A nested record, a list of them, a list of texts and a signed number.
struct Inner {
    std::optional<std::string> a;
    std::int32_t n = 0;
    static constexpr auto fields() {
        using vrk::record::field;
        return std::tuple{field("a", &Inner::a), field("n", &Inner::n)};
    }
};

struct Outer {
    std::optional<Inner> one;
    std::optional<std::vector<Inner>> many;
    std::optional<std::vector<std::string>> texts;
    std::optional<std::int32_t> i;
    static constexpr auto fields() {
        using vrk::record::field;
        return std::tuple{field("one", &Outer::one), field("many", &Outer::many), field("texts", &Outer::texts),
                          field("i", &Outer::i)};
    }
};

// A record that extends another: the base's members, then its own.
struct Wider : Loose {
    std::string c;
    static constexpr auto fields() {
        using vrk::record::field;
        // tuple_cat puts the base's fields first, so the array form is a, b, c and written text
        // follows the same order.
        return std::tuple_cat(vrk::record::fields_of_base<Wider, Loose>(), std::tuple{field("c", &Wider::c)});
    }
};

}  // namespace reader_test

namespace {

using reader_test::Colour;
using reader_test::Loose;
using reader_test::Sample;
using vrk::json::read_record;

const std::string kRequired = R"("needText":"t","needFlag":true,"needNumber":5,"needColour":"Blue")";

// Completes a partial object. Members go in front, and the comma is left out when there are none,
// as '{,' would be a syntax error. A required key passed in members appears twice, which the
// 'duplicate required' case relies on.
std::string with_required(std::string members) {
    return "{" + members + (members.empty() ? "" : ",") + kRequired + "}";
}

// Builds balanced arrays: 2 levels around 1 give [[1]].
std::string nested(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonReaderRecord, ReadsEveryKindInObjectForm) {
    const auto r = read_record<Sample>(
        with_required(R"("text":"a\u00e9\n","flag":false,"number":18446744073709551615,"colour":"Green")"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "a\xC3\xA9\n");
    EXPECT_EQ(r->flag, false);
    EXPECT_EQ(r->number, UINT64_MAX);
    EXPECT_EQ(r->colour, Colour::Green);
    EXPECT_EQ(r->need_text, "t");
    EXPECT_TRUE(r->need_flag);
    EXPECT_EQ(r->need_number, 5u);
    EXPECT_EQ(r->need_colour, Colour::Blue);
}

TEST(JsonReaderRecord, ReadsTheArrayFormInDeclarationOrder) {
    // Each of the eight fields takes a place, so an optional without a value is written as null.
    // An empty string and 0 are values of their own and are not taken for absent.
    const auto r = read_record<Sample>(R"([null,true,0,{"Blue":null},"",false,7,"Red"])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->text);
    EXPECT_EQ(r->flag, true);
    EXPECT_EQ(r->number, 0u);
    EXPECT_EQ(r->colour, Colour::Blue);
    EXPECT_EQ(r->need_text, "");
    EXPECT_FALSE(r->need_flag);
    EXPECT_EQ(r->need_number, 7u);
    EXPECT_EQ(r->need_colour, Colour::Red);
}

TEST(JsonReaderRecord, NullAndAbsentOptionalFieldsHoldNoValue) {
    for (const std::string& body :
         {with_required(""), with_required(R"("text":null,"flag":null,"number":null,"colour":null)")}) {
        const auto r = read_record<Sample>(body);
        ASSERT_TRUE(r) << body << ": " << r.error();
        EXPECT_FALSE(r->text);
        EXPECT_FALSE(r->flag);
        EXPECT_FALSE(r->number);
        EXPECT_FALSE(r->colour);
    }
}

TEST(JsonReaderRecord, EnumerationFromNameOrSingleKeyObject) {
    const auto by_object = read_record<Sample>(with_required(R"("colour":{"Red":null})"));
    ASSERT_TRUE(by_object) << by_object.error();
    EXPECT_EQ(by_object->colour, Colour::Red);
    const auto escaped = read_record<Sample>(with_required(R"("colour":"Gr\u0065en")"));
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_EQ(escaped->colour, Colour::Green);
}

TEST(JsonReaderRecord, UnknownKeysAreDroppedWhateverTheirValue) {
    // Unknown keys may repeat, as 'x' does, and the 'a' and 'b' inside its object are not mistaken
    // for the record's own. 'A' and 'b ' with a space are unknown because keys match exactly.
    const auto r = read_record<Loose>(
        R"({"x":1,"a":"kept","x":{"a":"inner","b":[1,{"c":null}]},"A":"other","b ":true,"y":[[]],"x":-2.5e3,"b":3})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->a, "kept");
    EXPECT_EQ(r->b, 3u);
}

TEST(JsonReaderRecord, KeysMatchAfterEscapeDecoding) {
    const auto r = read_record<Loose>(R"({"\u0061":"v"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->a, "v");
}

TEST(JsonReaderRecord, AcceptsSurroundingWhiteSpace) {
    const auto r = read_record<Loose>(" \t\r\n{ \"a\" : \"v\" , \"b\" : 1 } \t\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->a, "v");
}

TEST(JsonReaderRecord, TextKeepsEverythingSent) {
    const auto r = read_record<Loose>(R"({"a":"  \u0000x\ud83d\ude00\/ "})");
    ASSERT_TRUE(r) << r.error();
    // The length is given because the text contains a NUL: two spaces, NUL, 'x', four bytes for
    // the surrogate pair, a slash and a space make 10.
    EXPECT_EQ(*r->a, std::string("  \0x\xF0\x9F\x98\x80/ ", 10));
}

TEST(JsonReaderRecord, DepthLimitAppliesAnywhere) {
    // The record's own object is level 1; the dropped value adds the rest.
    const auto at_limit = read_record<Loose>(R"({"x":)" + nested(126) + "}");
    // 1 level for the record and 126 below it make 127, which is accepted; one more is refused
    // even though the value would be dropped.
    EXPECT_TRUE(at_limit) << at_limit.error();
    EXPECT_FALSE(read_record<Loose>(R"({"x":)" + nested(127) + "}"));
    EXPECT_FALSE(read_record<Loose>(R"({"x":)" + nested(100000) + "}"));
    // The array form: levels count the same way.
    EXPECT_FALSE(read_record<Loose>(nested(128)));
}

struct Refused {
    const char* why;
    std::string body;
};

TEST(JsonReaderRecord, RefusesBodiesBreakingTheRules) {
    // A number is judged by its spelling: 30.0, 3e1 and -0 are refused although they are whole.
    // 18446744073709551616 is one above the unsigned 64-bit maximum. Enumeration names are
    // case-sensitive, and their object form needs exactly one key with null. The array form has to
    // hold exactly eight elements, so seven and nine both fail. An escaped surrogate must come as
    // a high and low pair, and form feed or a non-breaking space does not count as white space.
    const std::vector<Refused> cases = {
        {"empty body", ""},
        {"only white space", " \n\t "},
        {"null", "null"},
        {"boolean", "true"},
        {"number", "1"},
        {"string", R"("a")"},
        {"byte-order mark", "\xEF\xBB\xBF" + with_required("")},
        {"form feed is no white space", "\f" + with_required("")},
        {"non-breaking space is no white space", with_required("") + "\xC2\xA0"},
        {"two objects", with_required("") + with_required("")},
        {"trailing comma", R"({"a":"v",})"},
        {"comment", R"({"a":"v"} // c)"},
        {"unterminated", R"({"a":"v")"},
        {"missing required text", R"({"needFlag":true,"needNumber":5,"needColour":"Blue"})"},
        {"missing required enum", R"({"needText":"t","needFlag":true,"needNumber":5})"},
        {"null for required", R"({"needText":null,"needFlag":true,"needNumber":5,"needColour":"Blue"})"},
        {"duplicate key", with_required(R"("text":"a","text":"b")")},
        {"duplicate after null", with_required(R"("text":null,"text":"b")")},
        {"duplicate required", with_required(R"("needFlag":false)")},
        {"text as number", with_required(R"("text":1)")},
        {"text as object", with_required(R"("text":{})")},
        {"text as array", with_required(R"("text":["a"])")},
        {"boolean as text", with_required(R"("flag":"true")")},
        {"boolean as number", with_required(R"("flag":1)")},
        {"number as text", with_required(R"("number":"30")")},
        {"number with fraction", with_required(R"("number":30.0)")},
        {"number with exponent", with_required(R"("number":3e1)")},
        {"negative number", with_required(R"("number":-1)")},
        {"negative zero", with_required(R"("number":-0)")},
        {"number overflow", with_required(R"("number":18446744073709551616)")},
        {"huge number", with_required(R"("number":99999999999999999999999)")},
        {"leading zero", with_required(R"("number":030)")},
        {"plus sign", with_required(R"("number":+3)")},
        {"unknown variant", with_required(R"("colour":"green")")},
        {"enum as number", with_required(R"("colour":0)")},
        {"enum object with value", with_required(R"("colour":{"Red":1})")},
        {"enum object with string value", with_required(R"("colour":{"Red":"x"})")},
        {"enum object empty", with_required(R"("colour":{})")},
        {"enum object two keys", with_required(R"("colour":{"Red":null,"Blue":null})")},
        {"enum object unknown name", with_required(R"("colour":{"red":null})")},
        {"enum object nested", with_required(R"("colour":{"Red":{}})")},
        {"enum as array", with_required(R"("colour":["Red"])")},
        {"array too short", R"([null,true,0,null,"",false,7])"},
        {"array too long", R"([null,true,0,null,"",false,7,"Red",null])"},
        {"array with null for required", R"([null,null,null,null,null,false,7,"Red"])"},
        {"array element of wrong kind", R"([1,true,0,null,"",false,7,"Red"])"},
        {"unescaped control character", with_required("\"text\":\"a\x01\"")},
        {"unescaped tab in text", with_required("\"text\":\"a\tb\"")},
        {"unescaped control in key", "{\"a\x1f\":1," + kRequired + "}"},
        {"invalid UTF-8", with_required("\"text\":\"\xFF\"")},
        {"truncated UTF-8", with_required("\"text\":\"\xC3\"")},
        {"overlong UTF-8", with_required("\"text\":\"\xC0\xAF\"")},
        {"UTF-8 encoded surrogate", with_required("\"text\":\"\xED\xA0\x80\"")},
        {"lone high surrogate", with_required(R"("text":"\ud800")")},
        {"lone low surrogate", with_required(R"("text":"\udc00x")")},
        {"reversed surrogates", with_required(R"("text":"\ude00\ud83d")")},
        {"bad escape", with_required(R"("text":"\x")")},
        {"invalid UTF-8 in key", "{\"\xFF\":1," + kRequired + "}"},
        {"single quotes", "{'a':'v'}"},
        {"bare word", "{a:1}"},
    };
    for (const auto& c : cases) {
        const auto r = read_record<Sample>(c.body);
        EXPECT_FALSE(r) << c.why;
        EXPECT_FALSE(r.error().empty()) << c.why;
    }
}

TEST(JsonReaderRecord, DescriptionNeverRepeatsTheBody) {
    // Each body holds the marker SECRET or 99999 at or near the place where reading fails. Error
    // texts must describe the fault without quoting the input, so neither marker may turn up in
    // them.
    const std::vector<std::string> bodies = {
        with_required("\"text\":\"SECRET1234\x01\""),
        with_required("\"text\":\"SECRET1234\xFF\""),
        with_required(R"("text":"SECRET1234\ud800")"),
        with_required(R"("text":SECRET1234)"),
        with_required(R"("number":1e99999)"),
        R"({"needText":"SECRET1234")",
        R"({"SECRET1234")",
    };
    for (const auto& body : bodies) {
        const auto r = read_record<Sample>(body);
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("99999"), std::string::npos) << r.error();
    }
}

TEST(JsonReaderRecord, DescriptionNamesTheField) {
    // Errors put the field's key in backticks. For '{}' the report names needText, the first
    // required field in declaration order.
    EXPECT_NE(read_record<Sample>(with_required(R"("flag":1)")).error().find("`flag`"), std::string::npos);
    EXPECT_NE(read_record<Sample>(with_required(R"("text":"a","text":"b")")).error().find("duplicate field `text`"),
              std::string::npos);
    EXPECT_NE(read_record<Sample>("{}").error().find("missing field `needText`"), std::string::npos);
}

TEST(JsonReaderRecord, NestedRecordsFollowTheSameRules) {
    using reader_test::Outer;
    // The list mixes both forms: its second element is the array ["q",2], read as a = q and n = 2.
    // Inside 'one' the unknown key 'x' is dropped with everything below it, so its "n":"no" does
    // not clash with the real n.
    const auto r = read_record<Outer>(
        R"({"one":{"n":-5,"x":[1,{"n":"no"}]},"many":[{"a":"p","n":1},["q",2]],"texts":["", " t "],"i":-2147483648})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->one->n, -5);
    EXPECT_FALSE(r->one->a);
    ASSERT_EQ(r->many->size(), 2u);
    EXPECT_EQ((*r->many)[1].a, "q");
    EXPECT_EQ((*r->many)[1].n, 2);
    EXPECT_EQ(*r->texts, (std::vector<std::string>{"", " t "}));
    EXPECT_EQ(r->i, INT32_MIN);
    // An empty list is a value, so 'many' and 'texts' are set but hold no elements; null would
    // leave them unset.
    const auto empty = read_record<Outer>(R"([null,[],[],null])");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->many->empty());
    EXPECT_TRUE(empty->texts->empty());

    // 2147483648 and -2147483649 lie one step outside the signed 32-bit range, and 1.0 and 1e0 are
    // refused for their spelling. The list rows show that neither null nor another type is
    // accepted as an element.
    for (const char* body : {
             R"({"one":{}})",                      // required member missing inside
             R"({"one":{"n":null}})",              // null for a required member inside
             R"({"one":{"n":1,"n":1}})",           // duplicate inside
             R"({"one":["a"]})",                   // array form too short
             R"({"one":"x"})",                     // no object
             R"({"many":[null]})",                 // null element
             R"({"many":{"n":1}})",                // object for a list
             R"({"texts":["a",null]})",            // null element
             R"({"texts":["a",1]})",               // other type
             R"({"i":2147483648})", R"({"i":-2147483649})", R"({"i":1.0})", R"({"i":1e0})",
         }) {
        EXPECT_FALSE(read_record<Outer>(body)) << body;
    }
}

TEST(JsonReaderRecord, AnExtendingRecordTakesTheBaseKeysFirst) {
    using reader_test::Wider;
    // Object keys need not follow the field order, so c, b, a is read, while the array below must
    // follow it. The last check writes the same record and gets a, b, c, whatever the order read.
    const auto object = read_record<Wider>(R"({"c":"own","b":2,"a":"base"})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->a, "base");
    EXPECT_EQ(object->b, 2u);
    EXPECT_EQ(object->c, "own");
    const auto array = read_record<Wider>(R"(["x",null,"y"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->a, "x");
    EXPECT_FALSE(array->b);
    EXPECT_EQ(array->c, "y");
    EXPECT_NE(read_record<Wider>(R"({"a":"base"})").error().find("missing field `c`"), std::string::npos);
    // A wrong type in a base member is reported by its key, just like one in the record's own
    // members.
    EXPECT_NE(read_record<Wider>(R"({"b":"no","c":""})").error().find("`b`"), std::string::npos);
    EXPECT_EQ(vrk::json::to_string(*object), R"({"a":"base","b":2,"c":"own"})");
}

}  // namespace
