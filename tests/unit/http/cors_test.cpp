/*
 * Checks the CORS code from the inside out: one origin against one entry, wildcard patterns
 * against texts, an origin against a set of entries, and finally the layer itself. The layer is a
 * pair of calls: cors_before takes the policy and the request and returns a decision, and
 * cors_after applies that decision to the handler's response. A decision with an answer ends the
 * request there; one without it may carry the allowed origin to be echoed later. Matching tests
 * run tables of rows, while layer tests build a policy and a request with small helpers and
 * compare status, body and headers exactly.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/case_names.hpp"

namespace vrk::http {
namespace {

// Compared as one string, so the order of the names and the spacing count, not just which names
// appear. The same text is expected on a successful preflight, on a refused simple request and on
// an allowed one.
constexpr std::string_view kVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, Access-Control-Allow-Private-Network";

// ------------------------------------------------------------ entry matching

struct EntryCase {
    const char* origin;
    const char* entry;
    bool expected;
};

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside EntryCase;
// otherwise a failing row is shown in the default form. Some rows hold tabs and control bytes,
// which is why both texts pass through test::quoted.
void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << test::quoted(c.origin) << " with " << test::quoted(c.entry);
}

// Holds no state: it only ties the row type to a suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P must both use.
class CorsMatchEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(CorsMatchEntry, ComparesOriginWithOneEntry) {
    const auto& c = GetParam();
    // Only the origin is parsed beforehand; the entry goes in as raw text. An origin that cannot
    // be used, such as "null", therefore has to come out as a plain false and not as an error.
    EXPECT_EQ(matches_cors_entry(parse_cors_origin(c.origin), c.entry), c.expected)
        << "origin " << c.origin << " entry " << c.entry;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CorsMatchEntry,
    testing::Values(
        // Host patterns: the dot before the domain is part of the pattern.
        EntryCase{"https://app.example.org", "https://*.example.org", true},
        EntryCase{"https://a.b.example.org", "https://*.example.org", true},
        EntryCase{"https://example.org", "https://*.example.org", false},
        EntryCase{"https://app.example.org", "https://example.org", false},
        EntryCase{"https://example.org", "https://example.org", true},
        EntryCase{"https://example.org.evil.net", "https://example.org", false},
        EntryCase{"https://evil-example.org", "https://*example.org", true},
        // Ports: an entry without its own port admits any origin port.
        EntryCase{"http://localhost", "http://localhost", true},
        EntryCase{"http://localhost:3000", "http://localhost", true},
        EntryCase{"http://localhost:8080", "http://localhost:8080", true},
        EntryCase{"http://localhost:3000", "http://localhost:8080", false},
        EntryCase{"http://localhost", "http://localhost:8080", false},
        EntryCase{"http://localhost:80", "http://localhost:8080", false},
        EntryCase{"https://localhost:8443", "https://localhost:443", true},
        // Schemes must be equal.
        EntryCase{"http://localhost", "https://localhost", false},
        EntryCase{"http://localhost:8080", "https://localhost:8080", false},
        EntryCase{"https://localhost", "http://localhost", false},
        EntryCase{"ws://localhost", "http://localhost", false},
        // IP literals on either side never match, not even a catch-all.
        EntryCase{"http://127.0.0.1", "http://127.0.0.1", false},
        EntryCase{"http://127.0.0.1:8080", "http://*", false},
        EntryCase{"http://0x7f.1", "http://*", false},
        EntryCase{"http://[::1]:3000", "http://[::1]:3000", false},
        EntryCase{"http://localhost", "http://127.0.0.1", false},
        // Origins that are no absolute URL.
        EntryCase{"null", "http://*", false},
        EntryCase{"", "http://*", false},
        EntryCase{"localhost", "http://localhost", false},
        EntryCase{"file:///tmp/x", "http://*", false},
        EntryCase{"https://ex\x01" "ample.org", "https://*", false},
        // A URL parser drops a tab: the text must be refused before it parses.
        EntryCase{"https://local\thost", "https://localhost", false},
        EntryCase{"https://localhost\t", "https://*", false},
        // Entries: compared as the URL parser normalises them.
        EntryCase{"https://APP.Example.ORG", "https://*.example.org", true},
        EntryCase{"https://app.example.org", "HTTPS://*.EXAMPLE.ORG/some/path", true},
        // Browsers send international hosts in their ASCII form; a raw
        // UTF-8 Origin value is no header text and matches nothing.
        EntryCase{"https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example", false},
        EntryCase{"https://xn--bcher-kva.example", "https://b\xC3\xBC" "cher.example", true},
        EntryCase{"https://app.example.org", "not a url", false},
        EntryCase{"https://app.example.org", "", false},
        EntryCase{"https://app.example.org", "app.example.org", false},
        // "?" in an entry starts the query, so the host ends before it.
        EntryCase{"http://app1.example.org", "http://app?.example.org", false},
        EntryCase{"http://app", "http://app?.example.org", true}),
    [](const testing::TestParamInfo<EntryCase>& info) {
        // Test names must be unique and free of punctuation, which raw URLs are not. Several rows
        // share an origin or an entry, so the row index goes in along with both texts.
        return test::case_name(info.index, {info.param.origin, info.param.entry});
    });

// ------------------------------------------------------------ wildcard

struct WildcardCase {
    // "*" stands for any run of characters, the empty one included, and "?" for exactly one
    // character; the rows below pin both.
    const char* pattern;
    const char* text;
    bool expected;
};

void PrintTo(const WildcardCase& c, std::ostream* out) {
    *out << test::quoted(c.pattern) << " on " << test::quoted(c.text);
}

class CorsMatchWildcard : public testing::TestWithParam<WildcardCase> {};

// A match has to use up the text as well as the pattern: "a*c" accepts "abbbc" but not "abbbcd",
// where a "d" is left over.
TEST_P(CorsMatchWildcard, MatchesTheWholeText) {
    const auto& c = GetParam();
    EXPECT_EQ(wildcard_matches(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
}

// The row "*ab" on "aab" catches a matcher that never revisits a star. With the star empty, "a"
// takes the first letter and "b" then fails on the second "a"; only when the star is widened by
// one letter does "ab" fit the rest. "*.x.org" accepts ".x.org" because the star may be empty, but
// refuses "x.org", which lacks the leading dot.
INSTANTIATE_TEST_SUITE_P(Table, CorsMatchWildcard,
                         testing::Values(WildcardCase{"", "", true}, WildcardCase{"", "a", false},
                                         WildcardCase{"*", "", true}, WildcardCase{"*", "abc", true},
                                         WildcardCase{"**", "", true}, WildcardCase{"abc", "abc", true},
                                         WildcardCase{"abc", "abcd", false}, WildcardCase{"abc", "ab", false},
                                         WildcardCase{"a*c", "ac", true}, WildcardCase{"a*c", "abbbc", true},
                                         WildcardCase{"a*c", "abbbcd", false}, WildcardCase{"a?c", "abc", true},
                                         WildcardCase{"a?c", "ac", false}, WildcardCase{"a?c", "abbc", false},
                                         WildcardCase{"?", "", false}, WildcardCase{"*?", "", false},
                                         WildcardCase{"*?", "a", true}, WildcardCase{"a*b*c", "axxbyyc", true},
                                         WildcardCase{"a*b*c", "axxbyy", false},
                                         WildcardCase{"*ab", "aab", true},
                                         WildcardCase{"*.x.org", "a.x.org", true},
                                         WildcardCase{"*.x.org", "x.org", false},
                                         WildcardCase{"*.x.org", ".x.org", true}),
                         [](const testing::TestParamInfo<WildcardCase>& info) {
                             return test::case_name(info.index, {info.param.pattern, info.param.text});
                         });

TEST(CorsMatchWildcardLong, ManyStarsOnALongTextFinish) {
    // Backtracking patterns like this one take exponential time in a naive
    // recursive matcher; the scan here is bounded by pattern x text.
    const std::string text(20000, 'a');
    // The text has no "b", so this pattern can fail only after the search is exhausted, which is
    // the expensive case. No time is measured: a matcher that is too slow shows up as a test that
    // does not end.
    EXPECT_FALSE(wildcard_matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(wildcard_matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

// ------------------------------------------------------------ origin set

TEST(CorsMatchOriginSet, EmptySetRefusesEveryOrigin) {
    // Each of these origins is accepted elsewhere in these tests when a fitting entry exists, so
    // here the refusal comes from the empty set alone.
    const std::set<std::string> none;
    for (const char* origin : {"https://localhost", "http://localhost:3000", "https://app.example.org"})
        EXPECT_FALSE(origin_matches_any(parse_cors_origin(origin), none)) << origin;
}

TEST(CorsMatchOriginSet, ABrokenEntryDoesNotStopTheOthers) {
    const std::set<std::string> entries = {"", "::::", "http://[bad", "https://*.example.org"};
    EXPECT_TRUE(origin_matches_any(parse_cors_origin("https://app.example.org"), entries));
    EXPECT_FALSE(origin_matches_any(parse_cors_origin("https://example.org"), entries));
}

TEST(CorsMatchOriginSet, NullAndIpLiteralsAreRefusedWhateverTheSetHolds) {
    const std::set<std::string> entries = {"http://*", "https://*", "http://127.0.0.1", "http://[::1]", "null"};
    for (const char* origin : {"null", "http://127.0.0.1", "http://127.0.0.1:3000", "https://[::1]", "http://[::1]:80"})
        EXPECT_FALSE(origin_matches_any(parse_cors_origin(origin), entries)) << origin;
    // Shows that the catch-all entries do work, so the refusals above come from the kind of origin
    // and not from a set that matches nothing.
    EXPECT_TRUE(origin_matches_any(parse_cors_origin("http://localhost"), entries));
}

// ------------------------------------------------------------ the layer

CorsPolicy policy_for(std::set<std::string> entries, bool https = true) {
    // Builds a policy whose predicate parses the origin anew on each call and tries it against the
    // given entries. Fields not set here, such as method_served, keep their defaults.
    CorsPolicy policy;
    policy.https = https;
    // The set is moved into the lambda, so the predicate owns its entries and stays valid after
    // this function returns and when the policy is copied.
    policy.origin_allowed = [entries = std::move(entries)](std::string_view origin) {
        return origin_matches_any(parse_cors_origin(origin), entries);
    };
    return policy;
}

// One policy, built on first use and shared by the tests. It is const, so a test that needs
// another setting takes a copy first and cannot affect the others. Neither entry names a port, so
// localhost passes with any port over http or https.
const CorsPolicy& local_policy() {
    static const CorsPolicy policy = policy_for({"http://localhost", "https://localhost"});
    return policy;
}

// The headers are stored in the order given, duplicates included, which lets a test send two
// Origin headers. The target is the same for all requests, so no test here depends on the path.
Request request(std::string method, std::vector<Header> headers) {
    Request r;
    r.method = std::move(method);
    r.target = "/v3/readers";
    r.headers.items = std::move(headers);
    return r;
}

// Splits at commas, strips leading spaces from each piece and sorts the result, so callers compare
// contents and not order. "POST, GET" gives {"GET", "POST"}. Duplicates and empty pieces are kept:
// an empty text gives one empty string, and a trailing comma adds one, so a malformed list cannot
// pass unnoticed.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        // Without a further comma, find returns npos and substr takes all that is left, so the
        // last piece needs no code of its own; the loop ends only after it has been stored.
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        // The comma was found inside the text, so comma + 1 is at most its length. When the comma
        // is the last character the view becomes empty, and the next round stores that empty
        // piece.
        text.remove_prefix(comma + 1);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct PreflightRefusal {
    // Used unchanged as the GoogleTest name of the case, so it must be unique in the table and
    // made of letters and digits only.
    const char* name;
    bool https;
    std::vector<Header> headers;
    const char* body;
};

void PrintTo(const PreflightRefusal& c, std::ostream* out) { *out << c.name; }

class CorsLayerPreflightRefusal : public testing::TestWithParam<PreflightRefusal> {};

TEST_P(CorsLayerPreflightRefusal, AnswersFourHundredWithTheTextAlone) {
    const auto& c = GetParam();
    CorsPolicy policy = local_policy();
    policy.https = c.https;
    const auto decision = cors_before(policy, request("OPTIONS", c.headers));
    // An ASSERT and not an EXPECT, because the lines after it dereference the optional; the other
    // layer tests follow the same pattern.
    ASSERT_TRUE(decision.answer.has_value());
    EXPECT_EQ(decision.answer->status, 400u);
    EXPECT_EQ(decision.answer->body, c.body);
    // No content type, no CORS headers, no Vary on a preflight refusal.
    EXPECT_TRUE(decision.answer->headers.items.empty());
}

// The five refusal texts stand in the order in which the checks are expected to run: origin
// missing, origin refused, method, malformed header list, unknown header. A request with several
// faults must be answered with the text of the first.
constexpr const char* kNoOrigin = "Request header `Origin` is required but was not provided";
constexpr const char* kOriginRefused = "Origin is not allowed to make this request";
constexpr const char* kMethodRefused = "Requested method is not allowed";
constexpr const char* kHeadersInvalid = "Request header `Access-Control-Request-Headers` has an invalid value";
constexpr const char* kHeadersRefused = "One or more request headers are not allowed";

// These three helpers share their names with obvious local variables. A local called origin or
// method would hide the function, so loops that call them use names such as o, m, asked or sent.
Header origin(const char* value) { return {"Origin", value}; }
Header method(const char* value) { return {"Access-Control-Request-Method", value}; }
Header asks(const char* value) { return {"Access-Control-Request-Headers", value}; }

// Several rows carry two faults to fix the order of the checks. In "x-unknown, (bad)" the unknown
// name comes first, yet the malformed text is expected, so the whole list must be checked for form
// before any name is looked up. The HstsOverHttp row is refused only because https is false; the
// same header passes over https in a later test.
INSTANTIATE_TEST_SUITE_P(
    Table, CorsLayerPreflightRefusal,
    testing::Values(
        PreflightRefusal{"NoOrigin", true, {method("GET")}, kNoOrigin},
        PreflightRefusal{"NoOriginBeforeBadMethod", true, {method("FOO"), asks("x y")}, kNoOrigin},
        PreflightRefusal{"OriginNotInSet", true, {origin("https://evil.example"), method("GET")}, kOriginRefused},
        PreflightRefusal{"OriginIpLiteral", true, {origin("http://127.0.0.1:3000"), method("GET")}, kOriginRefused},
        PreflightRefusal{"OriginNull", true, {origin("null"), method("GET")}, kOriginRefused},
        PreflightRefusal{"OriginBeforeMethod", true, {origin("null"), method("FOO")}, kOriginRefused},
        PreflightRefusal{"UnknownMethod", true, {origin("http://localhost"), method("FOO")}, kMethodRefused},
        PreflightRefusal{"LowerCaseMethod", true, {origin("http://localhost"), method("get")}, kMethodRefused},
        PreflightRefusal{"EmptyHeaderList", true, {origin("http://localhost"), method("GET"), asks("")},
                         kHeadersInvalid},
        PreflightRefusal{"BlankHeaderList", true, {origin("http://localhost"), method("GET"), asks("  ")},
                         kHeadersInvalid},
        PreflightRefusal{"EmptyPiece", true, {origin("http://localhost"), method("GET"), asks("accept,,pragma")},
                         kHeadersInvalid},
        PreflightRefusal{"TrailingComma", true, {origin("http://localhost"), method("GET"), asks("accept,")},
                         kHeadersInvalid},
        PreflightRefusal{"NameWithBlank", true, {origin("http://localhost"), method("GET"), asks("content type")},
                         kHeadersInvalid},
        PreflightRefusal{"NotText", true, {origin("http://localhost"), method("GET"), asks("accept\x80")},
                         kHeadersInvalid},
        PreflightRefusal{"InvalidWinsOverUnknown", true,
                         {origin("http://localhost"), method("GET"), asks("x-unknown, (bad)")}, kHeadersInvalid},
        PreflightRefusal{"UnknownHeader", true,
                         {origin("http://localhost"), method("GET"), asks("content-type, x-unknown")},
                         kHeadersRefused},
        PreflightRefusal{"HstsOverHttp", false,
                         {origin("http://localhost"), method("POST"), asks("strict-transport-security")},
                         kHeadersRefused}),
    [](const testing::TestParamInfo<PreflightRefusal>& info) { return std::string(info.param.name); });

TEST(CorsLayerPreflight, AnswersItselfWithTheCorsHeaders) {
    for (const bool https : {true, false}) {
        CorsPolicy policy = local_policy();
        policy.https = https;
        // The header list mixes upper and lower case and has a tab before one name and a space
        // after it. All of this must be tolerated around a name, whereas a blank inside one, as in
        // "content type", is refused.
        const auto decision = cors_before(
            policy, request("OPTIONS", {origin("https://localhost"), method("POST"),
                                        asks("Authorization, x-csrf-token,\tCONTENT-TYPE ")}));
        ASSERT_TRUE(decision.answer.has_value());
        const Response& answer = *decision.answer;
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, "");
        const auto& h = answer.headers;
        // The origin itself is expected and not "*", because browsers do not accept "*" on a
        // response to a request with credentials, which the next header allows.
        EXPECT_EQ(h.first("access-control-allow-origin"), "https://localhost");
        EXPECT_EQ(h.first("access-control-allow-credentials"), "true");
        EXPECT_EQ(h.first("vary"), kVary);
        EXPECT_FALSE(h.has("access-control-allow-private-network"));
        EXPECT_FALSE(h.has("access-control-max-age"));
        EXPECT_FALSE(h.has("access-control-expose-headers"));
        EXPECT_FALSE(h.has("content-type"));
        ASSERT_TRUE(h.has("access-control-allow-methods"));
        EXPECT_EQ(split_list(*h.first("access-control-allow-methods")),
                  (std::vector<std::string>{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT",
                                            "TRACE"}));
        ASSERT_TRUE(h.has("access-control-allow-headers"));
        const auto names = split_list(*h.first("access-control-allow-headers"));
        // The two totals differ by strict-transport-security alone, which is offered only over
        // https. Adding or removing an allowed header means changing both numbers. As split_list
        // keeps duplicates, a name listed twice would also be noticed.
        EXPECT_EQ(names.size(), https ? 25u : 24u);
        EXPECT_EQ(std::count(names.begin(), names.end(), "strict-transport-security"), https ? 1 : 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "x-pace-pin"), 1);
    }
}

TEST(CorsLayerPreflight, AMethodNoRouteServesGetsTheRefusalWithoutAllowHeaders) {
    CorsPolicy policy = local_policy();
    // TRACE, CONNECT and PUT are among the nine known methods and pass when no method_served is
    // set. With this predicate they must get the same refusal as an unknown method.
    policy.method_served = [](std::string_view m) { return m == "GET" || m == "POST"; };
    for (const char* asked : {"TRACE", "CONNECT", "PUT", "GET", "POST"}) {
        SCOPED_TRACE(asked);
        const bool served = std::string_view(asked) == "GET" || std::string_view(asked) == "POST";
        const auto decision = cors_before(policy, request("OPTIONS", {origin("http://localhost"), method(asked)}));
        ASSERT_TRUE(decision.answer.has_value());
        EXPECT_EQ(decision.answer->status, served ? 200u : 400u);
        EXPECT_EQ(decision.answer->headers.has("access-control-allow-methods"), served);
        EXPECT_EQ(decision.answer->headers.has("access-control-allow-origin"), served);
        if (!served) {
            EXPECT_EQ(decision.answer->body, kMethodRefused);
        }
    }
}

TEST(CorsLayerPreflight, AllowMethodsListsAllNineOrOnlyTheServedOnes) {
    CorsPolicy policy = local_policy();
    policy.method_served = [](std::string_view m) { return m == "GET" || m == "POST" || m == "PATCH"; };
    const struct {
        bool served_only;
        std::vector<std::string> listed;
    } cases[] = {
        {false, {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"}},
        {true, {"GET", "PATCH", "POST"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.served_only);
        // The flag changes what is listed, not what is accepted: PATCH gets 200 in both rounds.
        // With false the list still names methods such as PUT that the predicate denies.
        policy.lists_served_methods_only = c.served_only;
        const auto decision = cors_before(policy, request("OPTIONS", {origin("http://localhost"), method("PATCH")}));
        ASSERT_TRUE(decision.answer.has_value());
        ASSERT_EQ(decision.answer->status, 200u);
        ASSERT_TRUE(decision.answer->headers.has("access-control-allow-methods"));
        EXPECT_EQ(split_list(*decision.answer->headers.first("access-control-allow-methods")), c.listed);
    }
}

TEST(CorsLayerPreflight, PrivateNetworkOnlyWhenAsked) {
    // The opposite case, where the header is not asked for and must be absent, is checked in
    // AnswersItselfWithTheCorsHeaders.
    const auto asked = cors_before(local_policy(), request("OPTIONS", {origin("http://localhost:3000"), method("GET"),
                                                                      {"Access-Control-Request-Private-Network", "true"}}));
    ASSERT_TRUE(asked.answer.has_value());
    EXPECT_EQ(asked.answer->status, 200u);
    EXPECT_EQ(asked.answer->headers.first("access-control-allow-private-network"), "true");
}

TEST(CorsLayerPreflight, AcceptsStrictTransportSecurityOverHttps) {
    const auto decision = cors_before(
        local_policy(), request("OPTIONS", {origin("http://localhost"), method("GET"), asks("Strict-Transport-Security")}));
    ASSERT_TRUE(decision.answer.has_value());
    EXPECT_EQ(decision.answer->status, 200u);
}

TEST(CorsLayerPreflight, EveryAllowedHeaderAndMethodPasses) {
    for (const bool https : {true, false}) {
        CorsPolicy policy = local_policy();
        policy.https = https;
        std::string all;
        for (auto name : cors_allowed_headers(https)) all += std::string(name) + ",";
        // The comma after the last name has to go, since a trailing comma makes the whole list
        // invalid and every round would then get 400. This relies on the list holding at least one
        // name.
        all.pop_back();
        for (auto m : cors_allowed_methods()) {
            // The helper takes a C string, so the method name is copied into a temporary
            // std::string. That temporary lives until the whole statement ends, after cors_before
            // has returned.
            const auto decision = cors_before(
                policy, request("OPTIONS", {origin("http://localhost"), method(std::string(m).c_str()), asks(all.c_str())}));
            ASSERT_TRUE(decision.answer.has_value());
            EXPECT_EQ(decision.answer->status, 200u) << m << " " << decision.answer->body;
        }
    }
}

TEST(CorsLayerPreflight, OptionsWithoutAWellFormedMethodIsNoPreflight) {
    // Passed on like any request: without Origin with no CORS headers at all.
    for (auto headers : std::vector<std::vector<Header>>{{}, {method("")}, {method("G ET")}, {method("GET\x80")}}) {
        const auto decision = cors_before(local_policy(), request("OPTIONS", headers));
        EXPECT_FALSE(decision.answer.has_value());
        EXPECT_FALSE(decision.allowed_origin.has_value());
    }
    // A GET carrying the preflight headers is no preflight either.
    const auto get = cors_before(local_policy(), request("GET", {origin("http://localhost"), method("FOO")}));
    // The unknown method "FOO" would be refused on an OPTIONS request; on a GET the header is
    // ignored and the origin rule alone decides.
    EXPECT_FALSE(get.answer.has_value());
    EXPECT_EQ(get.allowed_origin, "http://localhost");
}

// The registry's layer: every OPTIONS request is a preflight, so one without
// a method header, or with one that names no method, is refused, not routed.
constexpr const char* kNoMethod = "Request header `Access-Control-Request-Method` is required but is missing";

CorsPolicy every_options_policy() {
    CorsPolicy policy = local_policy();
    policy.every_options_is_preflight = true;
    return policy;
}

TEST(CorsLayerEveryOptions, RefusesEachMissingOrBadPartInTheCheckOrder) {
    // Each row's body belongs to the earliest failing check, even where later parts are faulty
    // too. A method header that is absent gives kNoMethod, while one that is present but empty or
    // malformed gives kMethodRefused. Without every_options_is_preflight, those same requests
    // would not count as preflights at all.
    const struct {
        const char* name;
        std::vector<Header> headers;
        const char* body;
    } cases[] = {
        {"nothing", {}, kNoOrigin},
        {"no origin, no method", {asks("x y")}, kNoOrigin},
        {"no origin, malformed method", {method("G ET")}, kNoOrigin},
        {"refused origin, no method", {origin("https://evil.example")}, kOriginRefused},
        {"refused origin, malformed method", {origin("null"), method("")}, kOriginRefused},
        {"no method", {origin("http://localhost")}, kNoMethod},
        {"no method, bad header list", {origin("http://localhost"), asks("(bad)")}, kNoMethod},
        {"empty method", {origin("http://localhost"), method("")}, kMethodRefused},
        {"method with a blank", {origin("http://localhost"), method("G ET")}, kMethodRefused},
        {"method not text", {origin("http://localhost"), method("GET\x80")}, kMethodRefused},
        {"unknown method", {origin("http://localhost"), method("FOO")}, kMethodRefused},
        {"method before headers", {origin("http://localhost"), method("FOO"), asks("x-unknown")}, kMethodRefused},
        {"invalid header list", {origin("http://localhost"), method("GET"), asks("content type")}, kHeadersInvalid},
        {"unknown header", {origin("http://localhost"), method("GET"), asks("x-unknown")}, kHeadersRefused},
    };
    const CorsPolicy policy = every_options_policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = cors_before(policy, request("OPTIONS", c.headers));
        ASSERT_TRUE(decision.answer.has_value());
        EXPECT_EQ(decision.answer->status, 400u);
        EXPECT_EQ(decision.answer->body, c.body);
        EXPECT_TRUE(decision.answer->headers.items.empty());
    }
}

TEST(CorsLayerEveryOptions, AWellFormedPreflightAnswersAsWithoutTheOption) {
    const Request asked = request("OPTIONS", {origin("https://localhost"), method("POST"),
                                              asks("content-type, x-csrf-token"),
                                              {"Access-Control-Request-Private-Network", "true"}});
    const auto with = cors_before(every_options_policy(), asked);
    const auto without = cors_before(local_policy(), asked);
    ASSERT_TRUE(with.answer.has_value());
    ASSERT_TRUE(without.answer.has_value());
    EXPECT_EQ(with.answer->status, 200u);
    EXPECT_EQ(with.answer->body, "");
    // Turns the headers into plain string pairs that can be compared as a whole, so both answers
    // must agree in the spelling, the values and the order of their headers.
    const auto pairs = [](const Headers& headers) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& h : headers.items) out.emplace_back(h.name, h.value);
        return out;
    };
    EXPECT_EQ(pairs(with.answer->headers), pairs(without.answer->headers));
    // Other methods are no preflights: the origin rule alone applies.
    const auto get = cors_before(every_options_policy(), request("GET", {origin("http://localhost")}));
    EXPECT_FALSE(get.answer.has_value());
    EXPECT_EQ(get.allowed_origin, "http://localhost");
    EXPECT_FALSE(cors_before(every_options_policy(), request("POST", {})).answer.has_value());
}

TEST(CorsLayerSimple, WithoutOriginPassesAndGetsNoCorsHeaders) {
    const auto decision = cors_before(local_policy(), request("GET", {}));
    EXPECT_FALSE(decision.answer.has_value());
    Response inner;
    inner.headers.add("content-type", "application/json");
    cors_after(decision, inner);
    // The count shows that cors_after added nothing, not even Vary, when the request had no
    // Origin. It also guards the access to items[0] below.
    ASSERT_EQ(inner.headers.items.size(), 1u);
    EXPECT_EQ(inner.headers.items[0].name, "content-type");
}

TEST(CorsLayerSimple, RefusedOriginGetsTheTextAndVary) {
    for (const char* refused : {"https://evil.example", "null", "http://127.0.0.1:8080", "http://localhost\x01",
                                "http://local\thost", "https://localhost\t:3000"}) {
        const auto decision = cors_before(local_policy(), request("POST", {origin(refused)}));
        ASSERT_TRUE(decision.answer.has_value()) << refused;
        EXPECT_EQ(decision.answer->status, 400u);
        EXPECT_EQ(decision.answer->body, kOriginRefused);
        // Unlike a preflight refusal, which has no headers at all, this one carries Vary and
        // nothing else, so that a cache does not reuse the refusal for another origin.
        ASSERT_EQ(decision.answer->headers.items.size(), 1u);
        EXPECT_EQ(decision.answer->headers.first("vary"), kVary);
    }
}

TEST(CorsLayerSimple, EmptySetRefusesEveryOrigin) {
    const CorsPolicy policy = policy_for({});
    for (const char* o : {"http://localhost", "https://localhost:3000"}) {
        const auto decision = cors_before(policy, request("GET", {origin(o)}));
        ASSERT_TRUE(decision.answer.has_value());
        EXPECT_EQ(decision.answer->body, kOriginRefused);
    }
    // No request without Origin is affected.
    EXPECT_FALSE(cors_before(policy, request("GET", {})).answer.has_value());
}

TEST(CorsLayerSimple, OriginThatIsNoHeaderTextIsNeverEchoed) {
    // The predicate accepts everything, so a refusal can only come from the layer's own check of
    // the header text. Echoing the first value would end the header line at its CR LF and start a
    // new "X-Injected" header in the response.
    CorsPolicy permissive;
    permissive.origin_allowed = [](std::string_view) { return true; };
    for (const char* sent : {"http://localhost\r\nX-Injected: 1", "http://local\thost"}) {
        SCOPED_TRACE(test::quoted(sent));
        const auto decision = cors_before(permissive, request("GET", {origin(sent)}));
        ASSERT_TRUE(decision.answer.has_value());
        EXPECT_EQ(decision.answer->body, kOriginRefused);
        const auto preflight = cors_before(permissive, request("OPTIONS", {origin(sent), method("GET")}));
        ASSERT_TRUE(preflight.answer.has_value());
        EXPECT_EQ(preflight.answer->body, kOriginRefused);
        EXPECT_FALSE(preflight.answer->headers.has("access-control-allow-origin"));
    }
    // A policy without predicate allows nothing.
    EXPECT_TRUE(cors_before(CorsPolicy{}, request("GET", {origin("http://localhost")})).answer.has_value());
}

TEST(CorsLayerSimple, AllowedOriginReplacesHandlerCorsHeadersAndExtendsVary) {
    const auto decision = cors_before(local_policy(), request("GET", {origin("http://localhost:3000")}));
    ASSERT_FALSE(decision.answer.has_value());
    // Plays the part of a handler that set CORS headers itself, one of them twice in different
    // letter case. All of these must give way to the layer's values, while cache-control has to
    // survive.
    Response inner;
    inner.headers.add("Vary", "Accept-Encoding");
    inner.headers.add("Access-Control-Allow-Origin", "*");
    inner.headers.add("access-control-allow-origin", "https://other.example");
    inner.headers.add("Access-Control-Allow-Credentials", "false");
    inner.headers.add("cache-control", "max-age=60");
    cors_after(decision, inner);

    // Counts names without regard to case. Looking only at first() would miss a stale second
    // header left behind the correct one.
    const auto count = [&](std::string_view name) {
        return std::count_if(inner.headers.items.begin(), inner.headers.items.end(),
                             [&](const Header& h) { return header_name_equals(h.name, name); });
    };
    EXPECT_EQ(count("access-control-allow-origin"), 1);
    EXPECT_EQ(inner.headers.first("access-control-allow-origin"), "http://localhost:3000");
    EXPECT_EQ(count("access-control-allow-credentials"), 1);
    EXPECT_EQ(inner.headers.first("access-control-allow-credentials"), "true");
    EXPECT_EQ(count("vary"), 1);
    // An existing Vary is extended and not replaced, since the handler's response still depends on
    // Accept-Encoding. Both parts must end up in a single header, with the handler's part in
    // front.
    EXPECT_EQ(inner.headers.first("vary"), "Accept-Encoding, " + std::string(kVary));
    EXPECT_FALSE(inner.headers.has("access-control-allow-private-network"));
    EXPECT_EQ(inner.headers.first("cache-control"), "max-age=60");
}

TEST(CorsLayerSimple, PrivateNetworkAndFreshVaryWhenAsked) {
    const auto decision = cors_before(
        local_policy(), request("GET", {origin("http://localhost"), {"access-control-request-private-network", "true"}}));
    ASSERT_FALSE(decision.answer.has_value());
    Response inner;
    // The handler's "false" must be overwritten because the request asked for private network
    // access. In the test before, which did not ask, the header must be absent.
    inner.headers.add("access-control-allow-private-network", "false");
    cors_after(decision, inner);
    EXPECT_EQ(inner.headers.first("access-control-allow-private-network"), "true");
    EXPECT_EQ(inner.headers.first("vary"), kVary);
}

// With every_options_is_preflight set, the same kind of request is refused with kNoMethod; by
// default it goes on to the handler with its origin allowed.
TEST(CorsLayerSimple, OptionsWithOriginButNoMethodIsTreatedAsSimple) {
    const auto decision = cors_before(local_policy(), request("OPTIONS", {origin("https://localhost")}));
    EXPECT_FALSE(decision.answer.has_value());
    EXPECT_EQ(decision.allowed_origin, "https://localhost");
}

TEST(CorsLayerSimple, PredicateSeesTheOriginValueAsSent) {
    // Declared before the policy because the predicate keeps a reference to it.
    std::vector<std::string> seen;
    CorsPolicy policy;
    policy.origin_allowed = [&](std::string_view o) {
        seen.emplace_back(o);
        return true;
    };
    cors_before(policy, request("GET", {origin("HTTP://LocalHost:3000"), origin("http://second")}));
    cors_before(policy, request("OPTIONS", {origin("https://x.example"), method("GET")}));
    // Two entries for two requests mean that the predicate runs once per request. The first value
    // arrives with its upper-case letters intact, and the second Origin header of that request is
    // not consulted.
    EXPECT_EQ(seen, (std::vector<std::string>{"HTTP://LocalHost:3000", "https://x.example"}));
}

}  // namespace
}  // namespace vrk::http
