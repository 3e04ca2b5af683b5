/*
 * Sends requests through a router to check the frame around the handlers: extraction of path,
 * query and body, the error answers, and the spans and targets of log lines. RouteFrame wires one
 * handler by hand, while ModuleFrame mounts a table of small coroutines as a module. Requests are
 * run to completion by run_awaitable, so the answer and the captured log can be inspected right
 * after the call. The last test covers the content type check on its own.
 */
#include <gtest/gtest.h>

#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vrk::gen_api {
namespace {

// The handler writes the three extracted values into the body, joined by bars, and counts its
// runs. A test can thus see both what was extracted and whether the handler was reached at all.
class RouteFrame : public testing::Test {
protected:
    RouteFrame() {
        // The 1024 is the limit for JSON bodies in bytes; the tests for 1025 and for exactly 1024
        // depend on it.
        data_ = std::make_shared<AppData>(AppData{nullptr, nullptr, JsonConfig{1024}});
        const RouteInfo info{"POST", "/readers/{reader_id}/verify-pin", "post_verify_pin", "vrk_api::test"};
        router_.add("POST", "/readers/{reader_id}/verify-pin",
                    handler(data_, info,
                            [this](Ctx&, Path<ReaderIdSelector> path, Query<BulkQuery> query,
                                   Json<VerifyPinRequest> body) -> boost::asio::awaitable<Result<Raw>> {
                                ++runs_;
                                http::Response r;
                                // Keeps the three states of the optional flag apart: absent, true
                                // and false. A missing pin shows as a dash.
                                r.body = path.value.reader_id + "|" +
                                         (query.value.bulk ? (*query.value.bulk ? "true" : "false") : "absent") + "|" +
                                         body.value.pin.value_or("-");
                                co_return Raw{std::move(r)};
                            }));
    }

    http::Response post(std::string target, std::string body, std::string content_type = "application/json",
                        bool too_large = false) {
        http::Request request{"POST", std::move(target), {}, std::move(body), too_large};
        // An empty content type means that no header is sent, not a header with an empty value.
        if (!content_type.empty()) request.headers.add("Content-Type", std::move(content_type));
        return test::run_awaitable(router_.route(request));
    }

    AppDataHandle data_;
    http::Router router_;
    int runs_ = 0;
};

TEST_F(RouteFrame, ExtractsPathQueryAndBodyInOrder) {
    // The escaped slash is decoded only after the route has matched. Decoded earlier, AB%2FCD
    // would become two segments and the pattern with its single reader_id would not fit.
    const auto r = post("/readers/AB%2FCD/verify-pin?bulk=true", R"({"pin":"1234"})");
    EXPECT_EQ(r.body, "AB/CD|true|1234");
    // Covers the optional parts together: no query, an empty object, and a +json type followed by
    // a parameter.
    EXPECT_EQ(post("/readers/x/verify-pin", "{}", "application/problem+json; charset=utf-8").body, "x|absent|-");
}

TEST_F(RouteFrame, QueryFailureIsPlainText400) {
    test::LogCapture capture("http::extract=debug");
    // Both the query and the body are bad, and the answer speaks of the query, so the query is
    // extracted before the body. Only lower-case true and false are accepted.
    const auto r = post("/readers/x/verify-pin?bulk=TRUE", "not even json");
    // The closing quote follows the path directly: the query string is not part of the logged
    // path.
    EXPECT_NE(capture.text().find("Failed during Query extractor deserialization. Request path: \"/readers/x/verify-pin\""),
              std::string::npos);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Query deserialize error: provided string was not `true` or `false`");
    EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(runs_, 0);
}

TEST_F(RouteFrame, UnreadableBodiesAreJsonErrorAndTheHandlerNeverRuns) {
    // The client gets the same answer for every row below, whether the content type, the size or
    // the JSON itself was at fault.
    const std::string json_error = R"({"success":false,"code":106997,"description":"Invalid JSON Body"})";
    const struct {
        const char* name;
        std::string body;
        std::string content_type;
        bool too_large;
    } cases[] = {
        {"key given twice", R"({"pin":"1","pin":"2"})", "application/json", false},
        {"no content type", "{}", "", false},
        {"text/plain", "{}", "text/plain", false},
        {"json as a parameter only", "{}", "text/plain; format=json", false},
        {"not JSON", "{", "application/json", false},
        {"over the limit", std::string(1025, ' ') + "", "application/json", false},
        {"server cut the body", "", "application/json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post("/readers/x/verify-pin", c.body, c.content_type, c.too_large);
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(r.body, json_error);
        EXPECT_EQ(r.headers.first("content-type"), "application/json");
    }
    EXPECT_EQ(runs_, 0);

    // Exactly at the limit is fine.
    std::string at_limit = R"({"pin":"1"})";
    // Pads with blanks, which JSON allows after the value, so the body reaches 1024 bytes and
    // still parses.
    at_limit.resize(1024, ' ');
    EXPECT_EQ(post("/readers/x/verify-pin", at_limit).body, "x|absent|1");
}

// A small module for the frame's own rules.
boost::asio::awaitable<Result<std::string>> echo_id(Ctx&, Path<ReaderIdSelector> path) {
    // Gives the tests a line written inside the handler, from which the span around it can be
    // read.
    log::event("vrk_api::frame_test", log::Level::Info, "echo");
    co_return path.value.reader_id;
}

// Fails in one of three ways picked by the request: a JSON parse error when bulk is given with
// either value, bad_alloc for the body "alloc", and otherwise a plain int, which no catch of
// std::exception would stop.
boost::asio::awaitable<Result<std::string>> throws(Ctx& ctx, Query<BulkQuery> query) {
    if (query.value.bulk) {
        // Throws: the text is not JSON.
        const nlohmann::json never = nlohmann::json::parse("{");
        static_cast<void>(never);
    }
    if (ctx.request.body == "alloc") throw std::bad_alloc();
    throw 42;
}

// Checked applies the content rules before the handler body runs. The handler returns only
// InvalidAlgorithm itself, so an InvalidInput answer must come from the check.
boost::asio::awaitable<Result<void>> checked_sign(Ctx&, Checked<Json<SignRequest>> body) {
    if (body.value.algorithm == "none") co_return VRKError::InvalidAlgorithm;
    co_return Result<void>{};
}

// Writes a line under the target the frame hands it: the route's own.
boost::asio::awaitable<Result<void>> own_target(Ctx& ctx) {
    log::event(ctx.target, log::Level::Info, "prologue line");
    co_return Result<void>{};
}

// Takes the row by value and returns the changed copy, which lets it be used inside the constexpr
// table below.
constexpr Route with_own_target(Route row) {
    row.target = "vrk_api::frame_test::own";
    return row;
}

// The third argument is the name that appears as the span in the log. The handler throws is listed
// twice to compare a route that names its own error with one that does not and falls back to
// VRKGenericError. Likewise echo_id is there once open and once behind the marker.
constexpr Route kFrameRoutes[] = {
    route<echo_id>("GET", "/echo/{reader_id}", "echo_id"),
    with_own_target(route<own_target>("GET", "/own-target", "own_target")),
    route<throws>("GET", "/throws", "throws", VRKError::ReaderError),
    route<throws>("GET", "/throws-generic", "throws"),
    route<checked_sign>("POST", "/sign", "checked_sign"),
    marked_route<echo_id>("GET", "/marked/{reader_id}", "echo_id"),
};
constexpr Module kFrameModule{"frame", "vrk_api::frame_test", Mount::root, kFrameRoutes};

class ModuleFrame : public testing::Test {
protected:
    ModuleFrame() {
        // The marker is set before the data is handed to mount; the marked route compares the
        // X-CSRF-Token header with it.
        auto data = std::make_shared<AppData>();
        data->client_marker = "marker";
        data_ = data;
        auto v3 = router_.scope("/v3", [](const http::Request&) { return true; });
        // The module is declared with Mount::root, so its routes answer at /echo and not at
        // /v3/echo, although the scope is passed along.
        mount(kFrameModule, router_, v3, data_);
    }

    http::Response send(std::string method, std::string target, std::string body = {},
                        std::vector<http::Header> headers = {}) {
        http::Request request{std::move(method), std::move(target), {headers}, std::move(body), false};
        return test::run_awaitable(router_.route(request));
    }

    AppDataHandle data_;
    http::Router router_;
};

TEST_F(ModuleFrame, AValueIsAnsweredInTheEnvelopeInTheHandlersSpan) {
    test::LogCapture capture("vrk_api::frame_test=info");
    const auto r = send("GET", "/echo/a%20b");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.first("content-type"), "application/json");
    // rfind with position 0 tests for a prefix. The rest of the body is left open, since a
    // signature may follow the data.
    EXPECT_EQ(r.body.rfind(R"({"success":true,"data":"a b")", 0), 0u) << r.body;
    // The span name stands between the level and the target, which shows that the line was written
    // while the handler's span was open.
    EXPECT_NE(capture.text().find("INFO echo_id: vrk_api::frame_test: echo"), std::string::npos) << capture.text();
}

TEST_F(ModuleFrame, AnEscapingExceptionAnswersTheRoutesErrorAndTheNextRequestIsServed) {
    const struct {
        const char* target;
        std::string body;
        VRKError answer;
    } cases[] = {
        {"/throws?bulk=true", "", VRKError::ReaderError},  // a JSON library exception
        {"/throws", "alloc", VRKError::ReaderError},       // std::bad_alloc
        {"/throws", "", VRKError::ReaderError},            // not even a std::exception
        {"/throws-generic", "", VRKError::VRKGenericError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy the
        // checks.
        test::LogCapture capture("vrk_api::frame_test=error");
        const auto r = send("GET", c.target, c.body);
        EXPECT_EQ(r.status, status_code(c.answer));
        EXPECT_EQ(r.body, error_body(c.answer));
        EXPECT_NE(capture.text().find("Handler throws failed"), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("GET /throws"), std::string::npos) << capture.text();
        // A normal request after each failure shows that the exception did not leave the router
        // unusable.
        EXPECT_EQ(send("GET", "/echo/next").status, 200u);
    }
}

TEST_F(ModuleFrame, DeclaredContentRulesRunBeforeTheHandler) {
    const std::vector<http::Header> json{{"Content-Type", "application/json"}};
    const struct {
        const char* body;
        unsigned status;
        // Empty for the successful row, because a handler without a value answers 200 with no body
        // and no envelope.
        std::string answer;
    } cases[] = {
        {R"({"algorithm":"sha256","data":"AA=="})", 200, ""},
        {R"({"algorithm":"none","data":"AA=="})", status_code(VRKError::InvalidAlgorithm),
         error_body(VRKError::InvalidAlgorithm)},
        // An empty algorithm breaks a length rule: the handler never sees it.
        {R"({"algorithm":"","data":"AA=="})", status_code(VRKError::InvalidInput), error_body(VRKError::InvalidInput)},
        {R"({"algorithm":"sha256"})", 400, R"({"success":false,"code":106997,"description":"Invalid JSON Body"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The rows stop at different stages: a missing data member fails while the body is read,
        // an empty algorithm fails the content rules, and "none" gets as far as the handler.
        const auto r = send("POST", "/sign", c.body, json);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
}

// A handler's error, and a broken content rule, are logged once the handler's
// span has closed: the error line stands in the span error_response alone.
TEST_F(ModuleFrame, TheErrorLineStandsOutsideTheHandlersSpan) {
    const std::vector<http::Header> json{{"Content-Type", "application/json"}};
    const struct {
        const char* body;
        VRKError answer;
    } cases[] = {
        {R"({"algorithm":"none","data":"AA=="})", VRKError::InvalidAlgorithm},
        {R"({"algorithm":"","data":"AA=="})", VRKError::InvalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The filter is wider than in the other tests because the error line is logged under
        // vrk_api::commons, not under the module's target.
        test::LogCapture capture("vrk_api=info");
        EXPECT_EQ(send("POST", "/sign", c.body, json).status, status_code(c.answer));
        const std::string text = capture.text();
        // The span list starts right after the level, so a match means that error_response is the
        // outermost span. Nested spans are joined by a colon, and the second check looks for
        // exactly that form.
        const std::string line = std::string(" ERROR error_response{self=") + std::string(name(c.answer)) +
                                 "}: vrk_api::commons::exceptions::ex_common: Response status " +
                                 std::to_string(status_code(c.answer)) + " with error: ";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find("checked_sign:error_response"), std::string::npos) << text;
    }
}

TEST_F(ModuleFrame, SharedCodeLogsUnderTheRoutesOwnTarget) {
    // The filter also lets through targets below the one it names, so lines under
    // vrk_api::frame_test::own are captured.
    test::LogCapture capture("vrk_api::frame_test=info");
    EXPECT_EQ(send("GET", "/own-target").status, 200u);
    const std::string text = capture.text();
    EXPECT_NE(text.find(" INFO own_target: vrk_api::frame_test::own: prologue line"), std::string::npos) << text;
}

TEST_F(ModuleFrame, AMarkedRouteAnswersOnlyWithTheMarker) {
    EXPECT_EQ(send("GET", "/marked/x", "", {{"X-CSRF-Token", "marker"}}).status, 200u);
    // Tried without the header, with a value that merely begins with the marker, and with the
    // header given twice where only the second value is right. Each is answered with a bare 404
    // and no error envelope.
    for (const std::vector<http::Header>& headers :
         {std::vector<http::Header>{}, {{"X-CSRF-Token", "markers"}}, {{"X-CSRF-Token", "x"}, {"X-CSRF-Token", "marker"}}}) {
        const auto r = send("GET", "/marked/x", "", headers);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "");
    }
}

TEST(JsonContentType, SubtypeJsonOrJsonSuffix) {
    // Letter case, parameters after the semicolon and surrounding blanks do not matter, nor does
    // the main type.
    for (const char* yes : {"application/json", "Application/JSON", "application/problem+json", "text/json",
                            "application/json; charset=utf-8", " application/json ;x=y"}) {
        EXPECT_TRUE(is_json_content_type(yes)) << yes;
    }
    // The subtype must be json itself or end in +json, so x-json and jsonx fail, as does a +json
    // followed by further text. Both sides of the slash must be present.
    for (const char* no : {"", "json", "application/jsonx", "application/x-json", "text/plain", "application/",
                           "/json", "application/+json x"}) {
        EXPECT_FALSE(is_json_content_type(no)) << no;
    }
}

}  // namespace
}  // namespace vrk::gen_api
