// Preflights to the real vrk-reg and the real vrk-api, side by side, both over
// HTTPS with the same CORS list: every OPTIONS request is a preflight to
// vrk-reg, while vrk-api routes an OPTIONS request that names no method; a
// well-formed preflight gets the same answer from both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "support/api_with_simulator.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/suite_start.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace vrk::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The only entry in the CORS list that both programs are started with. A row that sends any other
// origin expects a refusal.
constexpr const char* kPage = "https://page.example";

// These texts are compared with whole response bodies, so they must match byte for byte, backticks
// included.
constexpr const char* kNoOrigin = "Request header `Origin` is required but was not provided";
constexpr const char* kOriginRefused = "Origin is not allowed to make this request";
constexpr const char* kNoMethod = "Request header `Access-Control-Request-Method` is required but is missing";
constexpr const char* kMethodRefused = "Requested method is not allowed";
constexpr const char* kHeadersInvalid = "Request header `Access-Control-Request-Headers` has an invalid value";
constexpr const char* kHeadersRefused = "One or more request headers are not allowed";
// Compared as one string, so the order and the spacing of the names count too.
constexpr const char* kVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, Access-Control-Allow-Private-Network";

// The default headers of the security-header layer, which no answer of the
// CORS layer itself carries.
constexpr const char* kDefaultHeaders[] = {"strict-transport-security", "content-security-policy", "referrer-policy",
                                           "pragma", "cache-control", "expires"};

// Splits a comma-separated header value and sorts the pieces, so a comparison does not depend on
// the order a program lists them in: "POST, GET" becomes {"GET", "POST"}. Only leading spaces are
// stripped, and duplicates are kept so that counts and sizes expose them. An empty text gives one
// empty piece, not an empty vector.
std::vector<std::string> split_sorted(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        const auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        out.emplace_back(piece);
        // Tested after the piece is stored, so the text behind the last comma, or a text with no
        // comma, is kept as well.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one vrk-api and one vrk-reg for a whole suite. Both live in static members because the
// suite-level hooks are static, and tests only send requests to them, so no test depends on what
// another one left behind.
class Preflight : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    // Has to return void, because a failing ASSERT_ leaves the function with a plain return. After
    // such an early exit reg_ is still null, which is why SetUp checks the start before it uses
    // either process.
    static void start_shared() {
        const std::string cors = base64::encode(std::string(kPage));
        api_ = std::make_unique<ApiInstance>(ApiOptions{.args = {"--cors", cors}});
        reg_folder_ = std::make_unique<TempDir>();
        // The TLS pair and the device keys go into the folder before the process that gets it
        // through -U is started.
        copy_tls_pair(reg_folder_->path());
        ASSERT_TRUE(security::init_device_keys(reg_folder_->path()));
        // Chosen ahead of the start, since the command line and reg_url both need the same number.
        reg_port_ = unused_port();
        reg_ = std::make_unique<RegProcess>(
            reg_folder_->path(),
            std::vector<std::string>{"-U", reg_folder_->path().string(), "-s", "127.0.0.1", "-p",
                                     std::to_string(reg_port_), "--workers", "2", "--cors", cors, "--log", "none"},
            std::map<std::string, std::string>{{"VRK_REG_TOKEN", "T-preflight-registry"}});
        if (!registry_serves(*reg_, reg_url(""), reg_folder_->path()))
            ADD_FAILURE() << "the registry does not serve: " << reg_->err();
    }
    static void TearDownTestSuite() {
        // The registry goes before the folder it was started on. Resetting a null pointer does
        // nothing, so this also works after a start that stopped halfway.
        reg_.reset();
        reg_folder_.reset();
        api_.reset();
    }
    void SetUp() override {
        suite_start_.check();
        // A fatal failure or a skip raised inside a called function does not end this one, so both
        // states are asked for here. Without the return, the lines below could dereference a null
        // api_ or reg_.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_GT(api_->port(), 0) << api_->output();
        ASSERT_TRUE(reg_->running()) << reg_->err();
    }

    static std::string reg_url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(reg_port_) + path; }
    static HttpAnswer to_reg(const std::string& path, const Headers& headers) {
        return http_request("OPTIONS", reg_url(path), headers);
    }
    static HttpAnswer to_api(const std::string& path, const Headers& headers) {
        return http_request("OPTIONS", api_->url(path), headers);
    }

    static inline std::unique_ptr<ApiInstance> api_;
    static inline std::unique_ptr<TempDir> reg_folder_;
    static inline std::unique_ptr<RegProcess> reg_;
    static inline int reg_port_ = 0;
    static inline vrk::test::SuiteStart suite_start_;
};

// What the CORS layer itself answers: the status, the text alone as the
// body, and none of the default headers.
void expect_layer_answer(const HttpAnswer& answer, long status, const std::string& body) {
    // EXPECT rather than ASSERT, so one run reports a wrong status, body and headers together.
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, body);
    EXPECT_FALSE(answer.headers.has("content-type"));
    for (const char* name : kDefaultHeaders) EXPECT_FALSE(answer.headers.has(name)) << name;
}

// How vrk-api answers where its rule is not the registry's.
enum class Api {
    same,    // exactly as vrk-reg
    routed,  // no preflight: routed, and no route answers OPTIONS
    refused_origin,  // no preflight: the refusal of an origin (with Vary)
    not_compared,    // depends on the methods vrk-api's routes serve
};

// One request with the answers expected from both programs. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores, as googletest demands.
struct Row {
    const char* name;
    std::string path;
    Headers headers;
    long status;      // vrk-reg's answer
    const char* body;  // vrk-reg's answer; empty for a 200
    Api api;
};

// Found by googletest through argument-dependent lookup, so a failing row is printed by its name
// instead of as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Googletest counts these rows and the TEST_F tests of Preflight as separate suites, so
// SetUpTestSuite and TearDownTestSuite run once for each of the two.
class PreflightRows : public Preflight, public ::testing::WithParamInterface<Row> {};

// Checks vrk-reg against the row first, then uses that answer as the yardstick for vrk-api where
// the row says Api::same. A wrong answer from vrk-reg can therefore show up in both halves.
TEST_P(PreflightRows, AnswerAsTheRowSays) {
    const Row& row = GetParam();
    const HttpAnswer reg = to_reg(row.path, row.headers);
    expect_layer_answer(reg, row.status, row.body);
    if (row.status == 200) {
        EXPECT_EQ(reg.headers.first("access-control-allow-origin"), kPage);
        EXPECT_EQ(reg.headers.first("access-control-allow-credentials"), "true");
        EXPECT_EQ(reg.headers.first("vary"), kVary);
        EXPECT_FALSE(reg.headers.has("access-control-max-age"));
        EXPECT_FALSE(reg.headers.has("access-control-expose-headers"));
        // ASSERT, because the next line dereferences the optional that first() returns.
        ASSERT_TRUE(reg.headers.has("access-control-allow-headers"));
        const auto names = split_sorted(*reg.headers.first("access-control-allow-headers"));
        // One more than the 24 names of the plain HTTP test at the end, the difference being
        // "strict-transport-security".
        EXPECT_EQ(names.size(), 25u);  // the HTTPS list
        // The size alone would still fit if one name were missing and another listed twice, so
        // these four are counted one by one, in lower case.
        for (const char* name : {"content-type", "x-csrf-token", "strict-transport-security", "x-pace-pin"})
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        // The registry lists the methods its routes serve.
        ASSERT_TRUE(reg.headers.has("access-control-allow-methods"));
        // The sorted list must match as a whole, so an extra, missing or repeated method fails.
        EXPECT_EQ(split_sorted(*reg.headers.first("access-control-allow-methods")),
                  (std::vector<std::string>{"GET", "PATCH", "POST"}));
    } else {
        // Without Access-Control-Allow-Origin a browser does not go on to send the real request,
        // so a refusal must not carry it.
        EXPECT_FALSE(reg.headers.has("access-control-allow-origin"));
        EXPECT_FALSE(reg.headers.has("access-control-allow-methods"));
    }

    const HttpAnswer api = to_api(row.path, row.headers);
    switch (row.api) {
        case Api::same:
            expect_layer_answer(api, row.status, row.body);
            // Compares optionals, so a header absent from both answers counts as equal and one
            // present on a single side fails. The values are compared unsplit: both programs must
            // also list the allowed headers in the same order.
            for (const char* name : {"access-control-allow-origin", "access-control-allow-credentials",
                                     "access-control-allow-private-network", "access-control-allow-headers", "vary"})
                EXPECT_EQ(api.headers.first(name), reg.headers.first(name)) << name;
            // Only the presence is compared, since the values differ on purpose: three methods
            // from vrk-reg, nine from vrk-api.
            EXPECT_EQ(api.headers.has("access-control-allow-methods"), reg.headers.has("access-control-allow-methods"));
            // vrk-api's list is the nine methods, whichever its routes serve.
            if (api.status == 200) {
                // value_or keeps an absent header from being dereferenced; it then splits into one
                // empty piece and fails the comparison.
                EXPECT_EQ(split_sorted(api.headers.first("access-control-allow-methods").value_or("")),
                          (std::vector<std::string>{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST",
                                                    "PUT", "TRACE"}));
            }
            break;
        // The 404 carries a default security header, which the CORS layer's own answers lack. That
        // tells a routed request from one the layer answered itself.
        case Api::routed:
            EXPECT_EQ(api.status, 404);
            EXPECT_EQ(api.body, "");
            EXPECT_EQ(api.headers.first("content-security-policy"), "DENY");
            break;
        // With a foreign origin vrk-api refuses even a request that is no preflight, so the row
        // expects the layer's 400 here and not the 404 of the routed rows.
        case Api::refused_origin:
            expect_layer_answer(api, 400, kOriginRefused);
            EXPECT_EQ(api.headers.first("vary"), kVary);
            break;
        // The vrk-reg half of the row has already been checked above; only the answer of vrk-api
        // is left open.
        case Api::not_compared:
            break;
    }
}

// Puts the Origin header in front of the others. With the default argument the request carries
// nothing but its origin, as in the rows without a method.
Headers from(const char* origin, Headers more = {}) {
    more.insert(more.begin(), {"Origin", origin});
    return more;
}

// Some rows fix an order or a distinction. NoOriginNoMethod and RefusedOriginNoMethod expect the
// origin's text, so vrk-reg judges the origin before it misses the method. "post" is refused while
// "Content-Type" passes: methods are case-sensitive, header names are not. TRACE is refused by
// both programs although vrk-api names it in its list of allowed methods.
INSTANTIATE_TEST_SUITE_P(
    Table, PreflightRows,
    testing::Values(
        Row{"Admitted", "/v3/agents/ping",
            from(kPage, {{"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type, x-csrf-token"}}),
            200, "", Api::same},
        Row{"AdmittedAnyLetterCaseOfHeaders", "/v3/agents/ping",
            from(kPage, {{"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "Content-Type,X-CSRF-Token, Authorization"}}),
            200, "", Api::same},
        Row{"AdmittedPrivateNetwork", "/v3/agents",
            from(kPage, {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Private-Network", "true"}}),
            200, "", Api::same},
        Row{"AdmittedStrictTransportSecurityOverHttps", "/v3/agents/ping",
            from(kPage, {{"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "strict-transport-security"}}),
            200, "", Api::same},
        Row{"AdmittedUnknownPath", "/nowhere/at/all", from(kPage, {{"Access-Control-Request-Method", "GET"}}), 200, "",
            Api::same},
        Row{"AdmittedScopeWithoutMarker", "/v3/cleanup", from(kPage, {{"Access-Control-Request-Method", "PATCH"}}),
            200, "", Api::not_compared},
        Row{"NoOrigin", "/v3/agents/ping", {{"Access-Control-Request-Method", "POST"}}, 400, kNoOrigin, Api::same},
        Row{"RefusedOrigin", "/v3/agents/ping",
            from("https://evil.example", {{"Access-Control-Request-Method", "POST"}}), 400, kOriginRefused, Api::same},
        Row{"IpLiteralOrigin", "/v3/agents/ping",
            from("https://127.0.0.1", {{"Access-Control-Request-Method", "POST"}}), 400, kOriginRefused, Api::same},
        Row{"UnknownMethod", "/v3/agents/ping", from(kPage, {{"Access-Control-Request-Method", "FOO"}}), 400,
            kMethodRefused, Api::same},
        Row{"LowerCaseMethod", "/v3/agents/ping", from(kPage, {{"Access-Control-Request-Method", "post"}}), 400,
            kMethodRefused, Api::same},
        Row{"MethodNoRouteServes", "/v3/agents/ping", from(kPage, {{"Access-Control-Request-Method", "TRACE"}}), 400,
            kMethodRefused, Api::same},
        Row{"HeaderOutsideTheList", "/v3/agents/ping",
            from(kPage, {{"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type, x-unknown"}}),
            400, kHeadersRefused, Api::same},
        Row{"HeaderListNoList", "/v3/agents/ping",
            from(kPage, {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content type"}}),
            400, kHeadersInvalid, Api::same},
        // The rows where every OPTIONS request is a preflight to vrk-reg only.
        Row{"AdmittedWithoutMethod", "/v3/agents/ping", from(kPage), 400, kNoMethod, Api::routed},
        Row{"AdmittedWithoutMethodUnknownPath", "/nowhere", from(kPage), 400, kNoMethod, Api::routed},
        Row{"AdmittedMalformedMethod", "/v3/agents/ping", from(kPage, {{"Access-Control-Request-Method", "G ET"}}),
            400, kMethodRefused, Api::routed},
        Row{"NoOriginNoMethod", "/v3/agents/ping", {}, 400, kNoOrigin, Api::routed},
        Row{"RefusedOriginNoMethod", "/v3/agents/ping", from("https://evil.example"), 400, kOriginRefused,
            Api::refused_origin}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The OPTIONS answer never reaches a route, even with the marker and a JSON body.
TEST_F(Preflight, ReachesNoRouteWithTheMarker) {
    // Carries what a real ping would, except the requested method. The missing-method text in the
    // answer shows that the CORS layer replied before any route saw the marker or the body.
    const HttpAnswer answer =
        http_request("OPTIONS", reg_url("/v3/agents/ping"),
                     {{"Origin", kPage}, {"X-CSRF-Token", client_marker()}, {"Content-Type", "application/json"}},
                     "{}", true);
    expect_layer_answer(answer, 400, kNoMethod);
}

// The plain HTTP registry: the same rule, with "strict-transport-security"
// out of the allowed request headers (24 names).
TEST(PlainHttpRegistryPreflight, EveryOptionsIsAPreflightAndTheListHasNoHsts) {
    // Declared before the process, so it is destroyed after it. This test needs --http and
    // therefore starts its own registry instead of using the shared one.
    TempDir folder;
    copy_tls_pair(folder.path());
    ASSERT_TRUE(security::init_device_keys(folder.path()));
    const int port = unused_port();
    RegProcess reg(folder.path(),
                   {"-U", folder.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port), "--http", "--cors",
                    base64::encode(std::string(kPage)), "--log", "none"},
                   {{"VRK_REG_TOKEN", "T-preflight-registry"}});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v3/agents/ping";
    ASSERT_TRUE(registry_serves(reg, "http://127.0.0.1:" + std::to_string(port), folder.path())) << reg.err();

    const HttpAnswer admitted = http_request(
        "OPTIONS", url,
        {{"Origin", kPage}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-csrf-token"}});
    expect_layer_answer(admitted, 200, "");
    ASSERT_TRUE(admitted.headers.has("access-control-allow-headers"));
    const auto names = split_sorted(*admitted.headers.first("access-control-allow-headers"));
    // The 25 names of the HTTPS list less one; the count of zero below shows which one is gone.
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "strict-transport-security"), 0);

    // The same request header is admitted over HTTPS, in the row
    // AdmittedStrictTransportSecurityOverHttps.
    expect_layer_answer(http_request("OPTIONS", url,
                                     {{"Origin", kPage},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "strict-transport-security"}}),
                        400, kHeadersRefused);
    expect_layer_answer(http_request("OPTIONS", url, {{"Origin", kPage}}), 400, kNoMethod);
}

}  // namespace
}  // namespace vrk::test
