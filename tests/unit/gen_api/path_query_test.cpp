/*
 * Checks how named path segments and raw query strings are read into typed records, and how a
 * failure becomes an HTTP answer. fill_path and read_query look up a record's fields by name,
 * decode the raw text and return either the filled record or an error message. The tables pair raw
 * input with the expected value or exact message, as path_failure_response and
 * query_failure_response send that message to the client. Path and query differ on purpose: a plus
 * sign stays a plus in a path but means a space in a query.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gen_api/path_query.hpp"

namespace vrk::gen_api {
namespace {

// Decoding runs once: "%252F" becomes "%2F" and not "/". Incomplete or non-hex escapes such as
// "%4" and "%zz" stay as written, and a byte that is no valid UTF-8, as in "%FF", becomes the
// replacement character U+FFFD.
TEST(PathRecord, SegmentsArePercentDecodedInFull) {
    const struct {
        const char* raw;
        const char* decoded;
    } cases[] = {
        {"AB%2FCD", "AB/CD"}, {"A+B", "A+B"},       {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"},
        {"%zz", "%zz"},       {"%252F", "%2F"},     {"%2b", "+"},           {"50%", "50%"},
        {"%4", "%4"},         {" x ", " x "},       {"%e2%82%ac", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const PathSegment segments[] = {{"reader_id", c.raw}};
        const auto filled = fill_path<ReaderIdSelector>(segments);
        ASSERT_TRUE(filled);
        EXPECT_EQ(filled->reader_id, c.decoded);
    }
}

TEST(PathRecord, FieldsAreTakenByNameInAnyOrder) {
    // The segment named other belongs to no field and is passed over without an error.
    const PathSegment segments[] = {{"aid", "A0000000041010"}, {"other", "x"}, {"reader_id", "R1"}};
    const auto filled = fill_path<ReaderIdAndAidSelector>(segments);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->reader_id, "R1");
    EXPECT_EQ(filled->aid, "A0000000041010");
}

TEST(PathRecord, MissingAndDuplicateFieldsFail) {
    const PathSegment only_aid[] = {{"aid", "x"}};
    EXPECT_EQ(fill_path<ReaderIdAndAidSelector>(only_aid).error(), "missing field `reader_id`");
    // Both fields are missing here, yet only reader_id is reported: the message names one field,
    // not a list.
    const PathSegment none[] = {{"id", "x"}};
    EXPECT_EQ(fill_path<ReaderIdAndAidSelector>(none).error(), "missing field `reader_id`");
    const PathSegment twice[] = {{"id", "a"}, {"id", "b"}};
    EXPECT_EQ(fill_path<ReaderByIdPath>(twice).error(), "duplicate field `id`");

    // A path failure is a 404 whose body is the bare message; a query failure, tested further
    // down, is a 400 with a prefix before it.
    const auto answer = path_failure_response("missing field `reader_id`");
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "missing field `reader_id`");
}

// A paging record as the list routes of file exchange read it.
enum class Order : std::uint8_t { Asc, Desc };
// The names stand in the order of the enumerators, Asc then Desc. A new enumerator needs its name
// at the same position.
constexpr std::array<std::string_view, 2> kOrderNames{"ASC", "DESC"};
// The parameter is unnamed because only its type matters: it selects the name list that belongs to
// Order.
constexpr std::span<const std::string_view> json_enum_names(Order) { return kOrderNames; }
struct Paging {
    std::optional<std::uint64_t> start;
    std::optional<Order> sort;
    // Ties each query key to a member. Keys not listed here, such as size in the table below, are
    // ignored whatever their value.
    static constexpr auto fields() {
        return std::tuple{record::field("start", &Paging::start), record::field("sort", &Paging::sort)};
    }
};

TEST(PagingQueryRecord, NumbersAndNamesAreStrict) {
    // The plus sign shows the decoding order: "%2B3" becomes "+3", a valid number, while "+3"
    // becomes " 3" and fails on the space. Leading zeros do not count towards overflow:
    // 18446744073709551615 fits in 64 bits even with them, and one more is too large.
    const struct {
        const char* query;
        std::optional<std::uint64_t> start;
        std::optional<Order> sort;
        const char* error;  // empty when the record fills
    } cases[] = {
        {"", std::nullopt, std::nullopt, ""},
        {"start=3&sort=DESC&size=x", 3, Order::Desc, ""},
        {"start=%2B3", 3, std::nullopt, ""},
        {"start=0018446744073709551615", UINT64_MAX, std::nullopt, ""},
        {"sort=ASC", std::nullopt, Order::Asc, ""},
        {"start=+3", std::nullopt, std::nullopt, "invalid digit found in string"},
        {"start=-1", std::nullopt, std::nullopt, "invalid digit found in string"},
        {"start=%2B", std::nullopt, std::nullopt, "invalid digit found in string"},
        {"start=1.0", std::nullopt, std::nullopt, "invalid digit found in string"},
        {"start=", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
        {"start=18446744073709551616", std::nullopt, std::nullopt, "number too large to fit in target type"},
        {"start=1&start=2", std::nullopt, std::nullopt, "duplicate field `start`"},
        {"sort=asc", std::nullopt, std::nullopt, "unknown variant `asc`, expected `ASC` or `DESC`"},
        {"sort=", std::nullopt, std::nullopt, "unknown variant ``, expected `ASC` or `DESC`"},
        {"sort=DESC&sort=DESC", std::nullopt, std::nullopt, "duplicate field `sort`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto read = read_query<Paging>(c.query);
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->start, c.start);
            EXPECT_EQ(read->sort, c.sort);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(BulkQueryRecord, ReadsExactlyTrueOrFalse) {
    // Pairs are read from left to right and the first problem decides. In "bulk=nope&bulk=true"
    // the bad value is met first; in "bulk=true&bulk=nope" the repeated key is reported before its
    // value is looked at. "true+" fails because it decodes to "true " with a space, and "Bulk" is
    // simply another, unknown key.
    const struct {
        const char* query;
        std::optional<bool> bulk;
        const char* error;  // empty when the record fills
    } cases[] = {
        {"", std::nullopt, ""},
        {"x=1&filter=a", std::nullopt, ""},
        {"bulk=true", true, ""},
        {"bulk=false", false, ""},
        {"bulk=tr%75e", true, ""},
        {"Bulk=true", std::nullopt, ""},
        {"&&bulk=true&", true, ""},
        {"bulk=TRUE", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk=1", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk=", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk=true+", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk=true&bulk=true", std::nullopt, "duplicate field `bulk`"},
        {"bulk=nope&bulk=true", std::nullopt, "provided string was not `true` or `false`"},
        {"bulk=true&bulk=nope", std::nullopt, "duplicate field `bulk`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto read = read_query<BulkQuery>(c.query);
        if (*c.error == '\0') {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->bulk, c.bulk);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    // The prefix is added by the response function; read_query returns the message without it, as
    // the table above shows.
    const auto answer = query_failure_response("provided string was not `true` or `false`");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Query deserialize error: provided string was not `true` or `false`");
}

TEST(FilterQueryRecord, KeepsEveryValueInOrder) {
    using List = std::vector<std::string>;
    // A repeated key adds to the list here instead of being a duplicate error. An absent filter
    // gives no list, while "filter" or "filter=" gives a list with one empty string. A comma does
    // not split a value, and an escaped key such as "fil%74er" is decoded before it is matched.
    const struct {
        const char* query;
        std::optional<List> filter;
    } cases[] = {
        {"", std::nullopt},
        {"x=1", std::nullopt},
        {"filter=rootCertificate&x=1&filter=authenticationCertificate",
         List{"rootCertificate", "authenticationCertificate"}},
        {"filter=", List{""}},
        {"filter", List{""}},
        {"filter=a+b", List{"a b"}},
        {"filter=a,b", List{"a,b"}},
        {"filter=%FF", List{"\xEF\xBF\xBD"}},
        {"fil%74er=x", List{"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(read_query<FilterQuery>(c.query)->filter, c.filter);
    }
}

}  // namespace
}  // namespace vrk::gen_api
