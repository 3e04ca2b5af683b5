/*
 * Checks the exact JSON text that the writer gives for strings, records and hand-driven arrays and
 * objects. Escaping is run as a table over append_string, while Outer and Inner reach the writer
 * through their write_json overloads, and the remaining tests call a Writer directly. Arrays and
 * objects take a callback that writes their content, and the caller never writes a comma itself.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/case_names.hpp"

namespace {

using vrk::json::Writer;

struct EscapeCase {
    std::string input{};
    std::string expected{};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would show as a dump of raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << vrk::test::quoted(c.input); }

class JsonWriterEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonWriterEscape, WritesTheExactStringForm) {
    std::string out{};
    vrk::json::append_string(out, GetParam().input);
    EXPECT_EQ(out, GetParam().expected);
    // The size counts the escaped content without the two quotes: a\b is written as six bytes with
    // its quotes, so escaped_size must give 4.
    EXPECT_EQ(vrk::json::escaped_size(GetParam().input), out.size() - 2) << "the size told ahead";
}

// The NUL case needs an explicit length, since a plain literal would end at the zero byte. Names
// are built from index and input because GoogleTest wants them unique.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonWriterEscape,
    ::testing::Values(
        EscapeCase{"", R"("")"},
        EscapeCase{"plain", R"("plain")"},
        EscapeCase{"say \"hi\"", R"("say \"hi\"")"},
        EscapeCase{"a\\b", R"("a\\b")"},
        EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        EscapeCase{std::string("\0", 1), R"("\u0000")"},
        EscapeCase{"\x01\x1f", R"("\u0001\u001f")"},
        EscapeCase{"\x0b\x1a\x1b", R"("\u000b\u001a\u001b")"},
        EscapeCase{"\x7f", "\"\x7f\""},                    // DEL is not a control escaped here
        EscapeCase{"a/b</script>", R"("a/b</script>")"},  // solidus as it is
        EscapeCase{"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        EscapeCase{"\xE2\x80\xA8", "\"\xE2\x80\xA8\""}),  // U+2028 as it is
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return vrk::test::case_name(info.index, {info.param.input}); });

struct Inner {
    std::optional<std::string> name{};
    std::optional<bool> flag{};
};

// Sits in the namespace of Inner so that templates in the header, which were parsed earlier, can
// still find it by its argument type.
void write_json(Writer& w, const Inner& r) {
    w.object([&] {
        w.member("name", r.name);
        w.member("flag", r.flag);
    });
}

struct Outer {
    std::optional<std::int32_t> count{};
    std::optional<Inner> inner{};
    std::optional<std::vector<Inner>> list{};
    std::optional<std::vector<std::string>> names{};
};

void write_json(Writer& w, const Outer& r) {
    w.object([&] {
        w.member("count", r.count);
        w.member("inner", r.inner);
        w.member("list", r.list);
        w.member("names", r.names);
    });
}

TEST(JsonWriterRecord, AbsentMembersAreLeftOutAndCommasStayRight) {
    struct Case {
        Outer value;
        std::string expected{};
    };
    // Presence decides, not truth: a count of 0 and a flag of false are written, and an empty
    // vector gives [] where an absent one gives nothing.
    const std::vector<Case> cases = {
        {Outer{}, "{}"},
        {Outer{.count = 0}, R"({"count":0})"},
        {Outer{.count = -1}, R"({"count":-1})"},
        {Outer{.inner = Inner{}}, R"({"inner":{}})"},
        {Outer{.inner = Inner{.flag = false}}, R"({"inner":{"flag":false}})"},
        {Outer{.count = 2, .names = std::vector<std::string>{}}, R"({"count":2,"names":[]})"},
        {Outer{.list = std::vector<Inner>{Inner{}, Inner{.name = "a", .flag = true}, Inner{.name = "b"}}},
         R"({"list":[{},{"name":"a","flag":true},{"name":"b"}]})"},
        {Outer{.count = 7,
               .inner = Inner{.name = "x\"y"},
               .list = std::vector<Inner>{},
               .names = std::vector<std::string>{"p", "q"}},
         R"({"count":7,"inner":{"name":"x\"y"},"list":[],"names":["p","q"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vrk::json::to_string(c.value), c.expected);
    }
}

TEST(JsonWriterValues, IntegersAndNestedArrays) {
    Writer w;
    w.array([&] {
        // The two 64-bit extremes: the unsigned one fits no signed type and would lose digits in a
        // double.
        w.value(std::numeric_limits<std::int64_t>::min());
        w.value(std::numeric_limits<std::uint64_t>::max());
        w.array([] {});
        w.array([&] {
            w.value(true);
            w.null();
            w.object([] {});
        });
        w.value("s");
    });
    EXPECT_EQ(w.str(), R"([-9223372036854775808,18446744073709551615,[],[true,null,{}],"s"])");
}

TEST(JsonWriterValues, RawTextIsWrittenAsItStands) {
    Writer w;
    w.object([&] {
        w.key("a");
        // Raw text must still count as the value of its key, or the comma before "b" would be
        // missing.
        w.raw(R"({"k":[1,2]})");
        w.member("b", std::string("v"));
    });
    EXPECT_EQ(w.str(), R"({"a":{"k":[1,2]},"b":"v"})");
}

TEST(JsonWriterValues, EscapesKeysLikeValues) {
    Writer w;
    w.object([&] { w.member("a\"\n", 1); });
    EXPECT_EQ(w.str(), R"({"a\"\n":1})");
}

}  // namespace
