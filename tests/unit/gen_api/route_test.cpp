#include <gtest/gtest.h>

#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::gen_api {
namespace {

class RouteFrame : public testing::Test {
protected:
    RouteFrame() {
        data_ = std::make_shared<AppData>(AppData{nullptr, nullptr, JsonConfig{1024}});
        router_.add("POST", "/readers/{reader_id}/verify-pin",
                    handler<Path<ReaderIdSelector>, Query<BulkQuery>, Json<VerifyPinRequest>>(
                        data_, [this](Ctx&, Path<ReaderIdSelector> path, Query<BulkQuery> query,
                                      Json<VerifyPinRequest> body) -> boost::asio::awaitable<http::Response> {
                            ++runs_;
                            http::Response r;
                            r.body = path.value.reader_id + "|" +
                                     (query.value.bulk ? (*query.value.bulk ? "true" : "false") : "absent") + "|" +
                                     body.value.pin.value_or("-");
                            co_return r;
                        }));
    }

    http::Response post(std::string target, std::string body, std::string content_type = "application/json",
                        bool too_large = false) {
        http::Request request{"POST", std::move(target), {}, std::move(body), too_large};
        if (!content_type.empty()) request.headers.add("Content-Type", std::move(content_type));
        return test::run_awaitable(router_.route(request));
    }

    AppDataHandle data_;
    http::Router router_;
    int runs_ = 0;
};

TEST_F(RouteFrame, ExtractsPathQueryAndBodyInOrder) {
    const auto r = post("/readers/AB%2FCD/verify-pin?bulk=true", R"({"pin":"1234"})");
    EXPECT_EQ(r.body, "AB/CD|true|1234");
    EXPECT_EQ(post("/readers/x/verify-pin", "{}", "application/problem+json; charset=utf-8").body, "x|absent|-");
}

TEST_F(RouteFrame, QueryFailureIsPlainText400) {
    test::LogCapture capture("http::extract=debug");
    const auto r = post("/readers/x/verify-pin?bulk=TRUE", "not even json");
    EXPECT_NE(capture.text().find("Failed during Query extractor deserialization. Request path: \"/readers/x/verify-pin\""),
              std::string::npos);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Query deserialize error: provided string was not `true` or `false`");
    EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(runs_, 0);
}

TEST_F(RouteFrame, UnreadableBodiesAreJsonErrorAndTheHandlerNeverRuns) {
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
    at_limit.resize(1024, ' ');
    EXPECT_EQ(post("/readers/x/verify-pin", at_limit).body, "x|absent|1");
}

TEST(JsonContentType, SubtypeJsonOrJsonSuffix) {
    for (const char* yes : {"application/json", "Application/JSON", "application/problem+json", "text/json",
                            "application/json; charset=utf-8", " application/json ;x=y"}) {
        EXPECT_TRUE(is_json_content_type(yes)) << yes;
    }
    for (const char* no : {"", "json", "application/jsonx", "application/x-json", "text/plain", "application/",
                           "/json", "application/+json x"}) {
        EXPECT_FALSE(is_json_content_type(no)) << no;
    }
}

}  // namespace
}  // namespace vrk::gen_api
