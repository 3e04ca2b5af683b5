/*
 * Exercises the process-wide set of allowed CORS origins: how a list is validated, stored, encoded
 * as base64, decoded again and matched against a request's origin. Validated entries replace the
 * stored set as a whole, and the encoder and the origin check then read that set. Because the
 * state is shared, a test that needs certain content fills the set first instead of counting on
 * what an earlier one left.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commons/utils/cors.hpp"
#include "core/base64.hpp"

namespace vrk::commons::utils {
namespace {

using List = std::vector<std::string>;
using Set = std::set<std::string>;

// Comparing as sets keeps the tests independent of the order in which cors_to_vec lists the
// origins.
Set sorted(List v) { return Set(v.begin(), v.end()); }

TEST(CorsList, ValidationKeepsSchemesAndExpandsBareHosts) {
    EXPECT_EQ(validate_cors_list({"localhost"}), (List{"http://localhost", "https://localhost"}));
    EXPECT_EQ(validate_cors_list({"HTTPS://Example.COM"}), (List{"HTTPS://Example.COM"}));
    EXPECT_EQ(validate_cors_list({"https://x.test/some/path"}), (List{"https://x.test/some/path"}));
    // Once a scheme is there the text is kept letter for letter, blank included; only bare hosts
    // are expanded to both schemes.
    EXPECT_EQ(validate_cors_list({"http://anything goes"}), (List{"http://anything goes"}));
}

TEST(CorsList, UnparsableOriginIsDroppedWithALineOnStandardOutput) {
    testing::internal::CaptureStdout();
    // The port 99999 is above 65535. Each bad entry costs one printed line, in input order, and
    // the good one after them is still expanded.
    const auto out = validate_cors_list({"", "a:99999", "ok.test"});
    const auto printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, (List{"http://ok.test", "https://ok.test"}));
    EXPECT_EQ(printed, "validate_cors_list::empty host\nvalidate_cors_list::invalid port number\n");
}

TEST(CorsList, AppendReplacesTheWholeSetUnlessNothingValidates) {
    ASSERT_TRUE(append_to_cors_set({"https://a.test", "https://b.test", "https://c.test"}));
    EXPECT_EQ(sorted(cors_to_vec()), (Set{"https://a.test", "https://b.test", "https://c.test"}));

    // An empty list reports success but changes nothing, so it cannot be used to clear the set.
    EXPECT_TRUE(append_to_cors_set({}));
    EXPECT_EQ(cors_to_vec().size(), 3u);

    testing::internal::CaptureStdout();
    // The same holds when all entries are dropped: the result is still true and the three earlier
    // origins remain.
    EXPECT_TRUE(append_to_cors_set({"", "[x"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "validate_cors_list::empty host\nvalidate_cors_list::invalid IPv6 address\n");
    EXPECT_EQ(cors_to_vec().size(), 3u);

    // The doubled host expands to four entries, which collapse to two in the set.
    EXPECT_TRUE(append_to_cors_set({"one.test", "one.test"}));
    EXPECT_EQ(sorted(cors_to_vec()), (Set{"http://one.test", "https://one.test"}));
}

TEST(CorsList, EncodeAndDecode) {
    append_to_cors_set({"https://localhost"});
    EXPECT_EQ(cors_encode(), base64::encode("https://localhost"));

    append_to_cors_set({"https://a.test", "http://b.test"});
    const auto round = cors_decode(*cors_encode());
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, (Set{"https://a.test", "http://b.test"}));

    testing::internal::CaptureStdout();
    // Decoding validates again: the empty piece between the two commas is dropped with a line, and
    // a and b each become two origins.
    const auto decoded = cors_decode(base64::encode("a,,b"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "validate_cors_list::empty host\n");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (Set{"http://a", "https://a", "http://b", "https://b"}));
}

// The text must be exactly what the encoder would produce: no line feed, blank, missing or extra
// character, or foreign sign. The last case is proper base64 whose bytes are not UTF-8.
TEST(CorsList, DecodeRefusesNonCanonicalBase64AndNonUtf8) {
    const std::string good = base64::encode("localhost");  // "bG9jYWxob3N0"
    for (const std::string& bad : std::vector<std::string>{std::string("bG9jYWxob3N0\n"), std::string("bG9jYWxob3N"), std::string("bG9jYWxob3N0="),
                                  std::string(" bG9jYWxob3N0"), std::string("bG9j*Wxob3N0"), base64::encode("\xff\xfe")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(cors_decode(bad), std::nullopt);
    }
    EXPECT_TRUE(cors_decode(good));
}

TEST(CorsList, EncodeOfAnEmptySetIsAbsent) {
    // A fresh process has an empty set (CTest runs each test on its own).
    if (!cors_to_vec().empty()) GTEST_SKIP() << "set already filled in this process";
    EXPECT_EQ(cors_encode(), std::nullopt);
}

TEST(CorsList, OriginCheckUsesTheCurrentSet) {
    append_to_cors_set({"https://*.example.org", "http://localhost:8080"});
    EXPECT_TRUE(check_cors_origin("https://app.example.org"));
    // The wildcard needs a label in its place, so the bare domain does not match.
    EXPECT_FALSE(check_cors_origin("https://example.org"));
    EXPECT_TRUE(check_cors_origin("http://localhost:8080"));
    EXPECT_FALSE(check_cors_origin("http://localhost:3000"));
    EXPECT_FALSE(check_cors_origin("null"));
    // Replacing the set takes effect at the next check; the former wildcard no longer counts.
    append_to_cors_set({"https://other.test"});
    EXPECT_FALSE(check_cors_origin("https://app.example.org"));
    EXPECT_TRUE(check_cors_origin("https://other.test"));
}

// Three outcomes must be kept apart: no header gives an empty optional, an empty header gives an
// empty text, and an unreadable value gives InvalidInput.
TEST(CorsList, OriginHeaderTellsAbsentFromUnreadable) {
    http::Request r;
    ASSERT_TRUE(get_origin_header(r));
    EXPECT_EQ(*get_origin_header(r), std::nullopt);
    r.headers.add("origin", "https://a.test");
    // Header names match without regard to case, and the first value wins.
    r.headers.add("Origin", "https://second.test");
    EXPECT_EQ(*get_origin_header(r), "https://a.test");
    http::Request empty;
    empty.headers.add("Origin", "");
    EXPECT_EQ(*get_origin_header(empty), "");
    // A byte outside ASCII, a control character and DEL each make the value unreadable.
    for (const char* value : {"https://b\xC3\xA9.test", "https://a.test\x01", "https://a\x7f.test"}) {
        http::Request bad;
        bad.headers.add("Origin", value);
        const auto read = get_origin_header(bad);
        ASSERT_FALSE(read) << value;
        EXPECT_EQ(read.error(), VRKError::InvalidInput);
    }
}

}  // namespace
}  // namespace vrk::commons::utils
