// The agent store: its bound, its lease, the registration rules, and the
// application answering a held store at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "registry/reg.hpp"
#include "registry/reg_impl.hpp"
#include "registry/reg_impl_models.hpp"
#include "security/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "sys/host_info.hpp"

namespace vrk::registry {
namespace {

commons::AgentRequest request_for(std::string user, std::string port = "51001") {
    return commons::AgentRequest{std::move(user), "Box", "localhost", std::move(port), "42", "localhost", "51002",
                                 "43", std::string("token"), "m", std::nullopt};
}

void put(AgentStore& store, const std::string& user) {
    store.put(get_vrk_user_host_id(user), agent_value_from_request(request_for(user), now_utc_text()));
}

TEST(AgentStore, BeyondItsCapacityEvictsTheLeastRecentlyRegistered) {
    test::LogCapture capture("vrk_api=warn");
    SharedRegState state(3);
    auto users = state.try_with_store([](AgentStore& store) {
        put(store, "a");
        put(store, "b");
        put(store, "c");
        store.touch(get_vrk_user_host_id("a"));  // a registers again: b is now the oldest
        put(store, "d");
        std::vector<std::string> names;
        for (const auto& v : store.values()) names.push_back(v.username);
        std::sort(names.begin(), names.end());
        return names;
    });
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_NE(capture.text().find("Registry full, evicting agent: b"), std::string::npos);
}

TEST(AgentStore, TheTextBoundEvictsToo) {
    SharedRegState state(100, 2 * agent_text_bytes(agent_value_from_request(request_for("a"), now_utc_text())));
    const auto size = state.try_with_store([](AgentStore& store) {
        put(store, "a");
        put(store, "b");
        put(store, "c");
        return store.size();
    });
    EXPECT_EQ(size, 2u);
}

TEST(AgentStore, ALeaseIsExclusiveAndKeepsStoreRoutesOut) {
    SharedRegState state;
    {
        auto lease = state.try_lease();
        ASSERT_TRUE(lease);
        EXPECT_FALSE(state.try_lease());
        EXPECT_FALSE(state.try_with_store([](AgentStore& store) { return store.size(); }));
        EXPECT_EQ(lease->with_store([](AgentStore& store) { return store.size(); }), 0u);
    }
    EXPECT_TRUE(state.try_with_store([](AgentStore& store) { return store.size(); }));
    EXPECT_TRUE(state.try_lease());
}

TEST(StoreKey, DigestsHostAndUserWithTheUserCaseKept) {
    EXPECT_EQ(get_vrk_user_host_id("Alice"), security::sha256_digest(sys::netbios_name() + "::Alice"));
    EXPECT_NE(get_vrk_user_host_id("Alice"), get_vrk_user_host_id("alice"));
    EXPECT_EQ(_get_vrk_user_host_id("Alice", "Box"), security::sha256_digest("Box::Alice"));
    EXPECT_EQ(get_vrk_user_host_id("Alice"), _get_vrk_user_host_id("Alice", sys::netbios_name()));
    EXPECT_EQ(get_vrk_user_host_id("u").size(), 64u);
}

TEST(RegistrationRules, ANewEntryIsOnlineWithoutTokenOrClientUse) {
    const auto value = agent_value_from_request(request_for("alice"), "T0");
    EXPECT_EQ(value.hostname, "Box");
    EXPECT_EQ(value.api_last_used, "T0");
    EXPECT_EQ(value.validity_in_days, "365");
    EXPECT_EQ(value.connection_state, commons::ConnectionState::ONLINE);
    EXPECT_FALSE(value.consent_token);
    EXPECT_FALSE(value.client_last_used);
}

TEST(RegistrationRules, ARefreshKeepsHostAndMarkAndTakesTheRest) {
    auto value = agent_value_from_request(request_for("alice"), "T0");
    mark_agent_consent(value, "T1");
    auto again = request_for("alice", "52000");
    again.hostname = "other";
    again.api_pid = "99";
    refresh_agent_value(value, again, "T2");
    EXPECT_EQ(value.hostname, "Box");
    EXPECT_EQ(value.api_port, "52000");
    EXPECT_EQ(value.api_pid, "99");
    EXPECT_EQ(value.api_last_used, "T2");
    EXPECT_EQ(value.client_last_used, "T1");
    EXPECT_EQ(value.connection_state, commons::ConnectionState::CONSENT);
    EXPECT_FALSE(value.consent_token);
}

TEST(RegistrationRules, TimesAreUtcWithNineDigits) {
    EXPECT_TRUE(std::regex_match(now_utc_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
        << now_utc_text();
}

TEST(CorsContainment, HoldsWhenEveryOriginIsInTheSet) {
    commons::utils::insert_into_cors_set("https://contained.example");
    commons::utils::insert_into_cors_set("https://more.example");
    EXPECT_TRUE(is_cors_equal(std::vector<std::string>{"https://contained.example"}));
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{"https://contained.example", "https://new.example"}));
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{"https://CONTAINED.example"}));
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{}));
    EXPECT_FALSE(is_cors_equal(std::nullopt));
}

// The application of one worker, answering requests without a socket.
class RegApp : public ::testing::Test {
protected:
    RegApp() {
        auto data = std::make_shared<const gen_api::AppData>(gen_api::AppData{
            std::make_shared<const gen_api::AppState>(gen_api::AppState{"", "", "", "", false}),
            std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{kRegJsonLimit}, "/nonexistent", false,
            true, gen_api::PlatformKind::Linux, defaults::client_marker(), "linux", "dns", std::nullopt, false,
            "prod"});
        app_ = app_factory(RegAppConfig{false, false, data, state_})();
    }

    http::Response send(std::string method, std::string target, std::string body = {},
                        std::optional<std::string> bearer = defaults::registry_token()) {
        http::Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers.set("x-csrf-token", defaults::client_marker());
        request.headers.set("content-type", "application/json");
        if (bearer) request.headers.set("authorization", "Bearer " + *bearer);
        request.body = std::move(body);
        return test::run_awaitable(app_->handle(std::move(request)));
    }

    std::string ping_body(const std::string& user) {
        return json::to_string(request_for(user));
    }

    std::shared_ptr<SharedRegState> state_ = std::make_shared<SharedRegState>();
    std::unique_ptr<http::Application> app_;
};

TEST_F(RegApp, AHeldLeaseAnswersStoreRoutesAtOnce) {
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    auto lease = state_->try_lease();
    ASSERT_TRUE(lease);
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/v3/agents/ping"}, {"GET", "/v3/agents"}, {"GET", "/v3/agents/alice"}, {"PATCH", "/v3/cleanup"}}) {
        const auto answer = send(method, target, ping_body("bob"));
        EXPECT_EQ(answer.status, 503u) << target;
        EXPECT_EQ(answer.body, R"({"success":false,"code":1234})") << target;
    }
    lease.reset();
    const auto names = state_->try_with_store([](AgentStore& store) { return store.size(); });
    EXPECT_EQ(names, 1u);
}

TEST_F(RegApp, APingWithoutTheTokenChangesNothing) {
    for (const std::optional<std::string>& bearer :
         {std::optional<std::string>(), std::optional<std::string>(defaults::registry_token() + "x")}) {
        const auto answer = send("POST", "/v3/agents/ping", ping_body("alice"), bearer);
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Unauthorized"})");
    }
    EXPECT_EQ(state_->try_with_store([](AgentStore& store) { return store.size(); }), 0u);
}

}  // namespace
}  // namespace vrk::registry
