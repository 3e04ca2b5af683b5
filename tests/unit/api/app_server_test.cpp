// The vrk-api application behind the real server on loopback, over HTTPS:
// layers, guard, extraction rules and concurrency with placeholder routes.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/app.hpp"
#include "gen_api/response.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "gen_api/requests.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/signal.hpp"
#include "support/suite_start.hpp"
#include "support/tls_pair.hpp"

namespace vrk::api {
namespace {

namespace asio = boost::asio;
using gen_api::Ctx;
using gen_api::Json;
using gen_api::Path;
using gen_api::Query;
using test::HttpAnswer;

constexpr const char* kMarker = "test-marker";
constexpr const char* kAllowed = "https://allowed.test";

// Requests parked in "/v3/hold" until the test releases them.
struct Parking {
    // Guards held, which hold() fills on the server's workers while the test thread counts and
    // empties it.
    std::mutex mutex;
    // Each timer lives in the frame of a suspended hold(), so a pointer stored here is valid only
    // while that handler waits.
    std::vector<std::pair<asio::any_io_executor, asio::steady_timer*>> held;
    // Atomic because sign() counts on a server worker while the test thread reads.
    std::atomic<int> sign_runs{0};

    std::size_t count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    // Wakes the parked handlers by posting each cancel to the timer's own executor, since an asio
    // timer must not be used from two threads at once. The list is emptied under the same lock, so
    // a second call, such as the one in ~RunningApi(), does not touch timers that are already
    // gone.
    void release_all() {
        std::lock_guard lock(mutex);
        for (auto& [ex, timer] : held) asio::post(ex, [t = timer] { t->cancel(); });
        held.clear();
    }
};

// The parking of the running test (one application runs at a time).
std::shared_ptr<Parking> g_parking;

asio::awaitable<Result<std::string>> info(Ctx&) { co_return std::string("info"); }

asio::awaitable<Result<std::string>> reader(Ctx&, Path<gen_api::ReaderByIdPath> p) { co_return p.value.id; }

asio::awaitable<Result<std::string>> sign(Ctx&, Query<gen_api::BulkQuery> q, Json<gen_api::SignRequest> body) {
    ++g_parking->sign_runs;
    co_return body.value.algorithm + (q.value.bulk ? "+bulk" : "");
}

asio::awaitable<Result<std::string>> hold(Ctx&) {
    // An expiry at time_point::max() leaves cancel() as the practical way out of the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        // The inner block ends the lock before the co_await below, so the mutex is not held while
        // the coroutine is suspended.
        std::lock_guard lock(g_parking->mutex);
        g_parking->held.emplace_back(timer.get_executor(), &timer);
    }
    // as_tuple hands the cancellation back as an error code. With plain use_awaitable the cancel
    // would throw and "released" would not be sent.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::string("released");
}

constexpr gen_api::Route kRootRoutes[] = {gen_api::route<info>("GET", "/info", "info")};
constexpr gen_api::Route kScopedRoutes[] = {
    gen_api::route<reader>("GET", "/readers/{id}", "reader"),
    gen_api::route<sign>("POST", "/sign", "sign"),
    gen_api::route<hold>("GET", "/hold", "hold"),
};
constexpr gen_api::Module kRoot{"", "vrk_api::test", gen_api::Mount::root, kRootRoutes};
// Mounted under "/v3", so "/sign" is requested as "/v3/sign" and has to pass the marker check,
// while "/info" in kRoot does not.
constexpr gen_api::Module kScoped{"placeholder", "vrk_api::test", gen_api::Mount::v3, kScopedRoutes};
constexpr const gen_api::Module* kPlaceholderModules[] = {&kRoot, &kScoped};

// A vrk-api application on a free loopback port, with a throw-away TLS pair.
class RunningApi {
public:
    explicit RunningApi(bool jwt_enabled = false) {
        const auto& pair = test::test_tls_pair();
        auto tls = std::make_shared<http::TlsContext>();
        // A loader result that converts to true means failure, and the certificate chain is not
        // tried once the key has failed.
        if (tls->load_private_key(pair.key) || tls->load_certificate_chain(pair.certificate))
            throw std::runtime_error("TLS set-up failed");

        // The JSON limit of 1024 bytes is the one the body test probes with 1024 and 1025 bytes,
        // so change them together.
        auto data = std::make_shared<gen_api::AppData>(gen_api::AppData{
            std::make_shared<const gen_api::AppState>(gen_api::AppState{"http://localhost:1", "", "", "", false}),
            std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{1024}});
        data->client_marker = kMarker;
        // Must be set before the server thread starts, because hold() and sign() dereference
        // g_parking without a check. The in-class initializer has already created the object at
        // this point.
        g_parking = parking;
        AppConfig config{true, jwt_enabled, data, kPlaceholderModules};
        // Port 0 lets the system choose a free port, and url() asks the server which one it got.
        server_ = std::make_unique<http::Server>(http::ServerOptions{
            "127.0.0.1:0", 2, 1024, 1024, tls, app_factory(std::move(config)), false});
        // Binding on the constructing thread lets a failure leave as an exception, which it could
        // not do from inside the server thread.
        if (auto failed = server_->bind()) throw std::runtime_error(*failed);
        thread_ = std::thread([this] { server_->run(); });
    }
    // The order matters: parked handlers are released first so that their requests can finish,
    // stop() then ends run(), and join() waits for the thread that uses server_ before the members
    // are destroyed.
    ~RunningApi() {
        parking->release_all();
        server_->stop();
        thread_.join();
    }

    std::string url(const std::string& target) const {
        return "https://127.0.0.1:" + std::to_string(server_->port()) + target;
    }

    std::shared_ptr<Parking> parking = std::make_shared<Parking>();

private:
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

// Shares one server among the tests of the suite, so the parking and its run counter carry over
// from one test to the next.
class ApiOverHttps : public testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_start_.run([] {
            commons::utils::append_to_cors_set({kAllowed});
            api_ = new RunningApi();
        });
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    // A server that did not start fails each test (support/suite_start.hpp).
    void SetUp() override { suite_start_.check(); }

    static HttpAnswer send(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {},
                           bool with_body = false) {
        return test::http_request(method, api_->url(target), headers, body, with_body);
    }

    static RunningApi* api_;
    static inline test::SuiteStart suite_start_;
};
RunningApi* ApiOverHttps::api_ = nullptr;

const std::pair<std::string, std::string> kMarked{"X-CSRF-Token", kMarker};
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

TEST_F(ApiOverHttps, AnswersCarryTheSixDefaultHeaders) {
    const auto r = send("GET", "/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true,"data":"info"})");
    EXPECT_EQ(r.headers.first("strict-transport-security"), "max-age=63072000; preload");
    EXPECT_EQ(r.headers.first("content-security-policy"), "DENY");
    EXPECT_EQ(r.headers.first("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.headers.first("pragma"), "no-cache");
    EXPECT_EQ(r.headers.first("cache-control"), "no-cache,no-store,max-age=0");
    EXPECT_EQ(r.headers.first("expires"), "-1");
    // The request sent no Origin, so no CORS header is expected.
    EXPECT_FALSE(r.headers.has("access-control-allow-origin"));
}

TEST_F(ApiOverHttps, CorsRefusesUnknownOriginsAndAnswersPreflights) {
    const auto refused = send("GET", "/info", {{"Origin", "https://evil.test"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Origin is not allowed to make this request");
    EXPECT_TRUE(refused.headers.has("vary"));
    // A refused origin is answered without the default headers, unlike the guard's 404 and the JWT
    // refusal, which carry them.
    EXPECT_FALSE(refused.headers.has("content-security-policy"));

    // The preflight names X-CSRF-Token but does not send it, and still gets 200 on a guarded path.
    // Preflights must therefore be answered before the marker check.
    const auto preflight = send("OPTIONS", "/v3/readers/x",
                                {{"Origin", kAllowed},
                                 {"Access-Control-Request-Method", "GET"},
                                 {"Access-Control-Request-Headers", "X-CSRF-Token, content-type"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.headers.first("access-control-allow-origin"), kAllowed);
    EXPECT_EQ(preflight.headers.first("access-control-allow-credentials"), "true");

    const auto allowed = send("GET", "/v3/readers/x", {{"Origin", kAllowed}, kMarked});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.headers.first("access-control-allow-origin"), kAllowed);
    EXPECT_EQ(allowed.headers.first("content-security-policy"), "DENY");
}

TEST_F(ApiOverHttps, TheV3ScopeNeedsTheMarker) {
    // No marker, the right marker in the wrong case and a wrong marker all get the same empty 404,
    // so the comparison is case-sensitive.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"X-CSRF-Token", "TEST-MARKER"}}, {{"X-CSRF-Token", "other"}}}) {
        const auto r = send("GET", "/v3/readers/x", headers);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.headers.first("content-security-policy"), "DENY");
    }
    // The encoded slash must not split the segment: "AB%2FCD" matches {id} as one piece and is
    // decoded to "AB/CD" afterwards.
    EXPECT_EQ(send("GET", "/v3/readers/AB%2FCD", {kMarked}).body, R"({"success":true,"data":"AB/CD"})");
}

TEST_F(ApiOverHttps, QueryAndBodyFailuresAnswerBeforeTheHandler) {
    // The body is valid here, so the query alone causes the refusal: "TRUE" is not accepted for
    // "true".
    const auto bad_query = send("POST", "/v3/sign?bulk=TRUE", {kMarked, kJson}, R"({"algorithm":"a","data":"d"})");
    EXPECT_EQ(bad_query.status, 400);
    EXPECT_EQ(bad_query.body, "Query deserialize error: provided string was not `true` or `false`");
    EXPECT_EQ(bad_query.headers.first("content-type"), "text/plain; charset=utf-8");

    const std::string json_error = R"({"success":false,"code":106997,"description":"Invalid JSON Body"})";
    std::string over_limit = R"({"algorithm":"a","data":"d"})";
    // Trailing spaces keep the JSON valid, so the length, one byte over 1024, is the only reason
    // to refuse it.
    over_limit.resize(1025, ' ');
    const struct {
        const char* name;
        std::pair<std::string, std::string> content_type;
        std::string body;
    } refused[] = {
        {"one byte over payload.size", kJson, over_limit},
        {"a key given twice", kJson, R"({"algorithm":"a","algorithm":"b","data":"d"})"},
        {"not declared as JSON", {"Content-Type", "text/plain"}, R"({"algorithm":"a","data":"d"})"},
        {"no content type", {"Content-Type", ""}, R"({"algorithm":"a","data":"d"})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto r = send("POST", "/v3/sign", {kMarked, c.content_type}, c.body, true);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, json_error);
    }
    // The counter belongs to the shared server. Another test that posts successfully to "/v3/sign"
    // would upset this 0 and the 1 below.
    EXPECT_EQ(api_->parking->sign_runs.load(), 0);

    std::string at_limit = R"({"algorithm":"a","data":"d"})";
    at_limit.resize(1024, ' ');
    EXPECT_EQ(send("POST", "/v3/sign?bulk=true", {kMarked, kJson}, at_limit).body,
              R"({"success":true,"data":"a+bulk"})");
    EXPECT_EQ(api_->parking->sign_runs.load(), 1);
}

TEST_F(ApiOverHttps, SuspendedHandlersOnBothWorkersDoNotStopOthers) {
    std::vector<std::future<HttpAnswer>> held;
    // Each request needs its own thread, because send() returns only once the answer is there.
    for (int i = 0; i < 2; ++i) held.push_back(std::async(std::launch::async, [] {
        return send("GET", "/v3/hold", {kMarked});
    }));
    // Polls for up to 3000 x 10 ms, about 30 seconds, until both handlers are parked.
    for (int i = 0; i < 3000 && api_->parking->count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(api_->parking->count(), 2u);
    // Connections go round-robin, so each worker now has one suspended handler.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send("GET", "/info").status, 200);
    // Has to come before f.get(), which would otherwise wait for answers that are still held back.
    api_->parking->release_all();
    for (auto& f : held) EXPECT_EQ(f.get().body, R"({"success":true,"data":"released"})");
}

TEST(ApiOverHttpsWithJwt, ARequestWithoutBearerIsRefused) {
    // Needs a server of its own, since JWT checking is chosen at construction. "/info" is free of
    // the marker check, so the 401 comes from the JWT check.
    RunningApi api(true);
    const auto r = test::http_request("GET", api.url("/info"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.first("www-authenticate"), "Bearer");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.first("content-security-policy"), "DENY");
}

}  // namespace
}  // namespace vrk::api
