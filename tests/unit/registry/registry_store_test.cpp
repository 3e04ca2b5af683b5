// The agent store: its bound, its lease, the registration rules, and the
// store routes served while a pass holds the lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "registry/reg.hpp"
#include "registry/reg_impl.hpp"
#include "registry/reg_impl_models.hpp"
#include "security/device_signer.hpp"
#include "security/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "sys/host_info.hpp"

namespace vrk::registry {
namespace {

// Exercises the agent store directly through SharedRegState, then through the HTTP routes that
// work on the same state. Tests alter entries inside state.change and inspect them inside
// state.read, which also hands over the generation; that number decides whether AgentListCache may
// reuse a rendered list. The RegApp fixture keeps a pointer to the state its application uses, so
// a test can hold the lease or count entries between requests. Registrations are built from one
// template in which the user name and API port vary.
commons::AgentRequest request_for(std::string user, std::string port = "51001") {
    return commons::AgentRequest{std::move(user), "Box", "localhost", std::move(port), "42", "localhost", "51002",
                                 "43", std::string("token"), "m", std::nullopt};
}

// Drops the result of the store's put, so a refusal for lack of room goes unnoticed here; callers
// find out through users_of. The key uses this machine's host name, not the "Box" in the request.
void put(AgentStore& store, const std::string& user) {
    store.put(get_vrk_user_host_id(user), agent_value_from_request(request_for(user), now_utc_text()));
}

// Sorted, so that comparisons do not depend on the order in which the store yields its values.
std::vector<std::string> users_of(const AgentStore& store) {
    std::vector<std::string> names;
    for (const auto& v : store.values()) names.push_back(v.username);
    std::sort(names.begin(), names.end());
    return names;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(AgentStore, WhenFullANewKeyIsRefusedAndNoEntryLeavesForIt) {
    // Created before the store is touched, so that the first refusal is already captured.
    test::LogCapture capture("vrk_api=warn");
    // Room for three entries, which a, b and c use up.
    SharedRegState state(3);
    state.change([](AgentStore& store) {
        put(store, "a");
        put(store, "b");
        put(store, "c");
        // New keys are refused, however many come; the stored entries stay.
        for (const char* user : {"d", "e", "f"})
            EXPECT_EQ(store.put(get_vrk_user_host_id(user), agent_value_from_request(request_for(user), "T")),
                      nullptr)
                << user;
        // Three refused puts have left the original entries alone: a full store makes no room by
        // dropping one.
        EXPECT_EQ(users_of(store), (std::vector<std::string>{"a", "b", "c"}));
        // A stored key registers again.
        const auto* again = store.put(get_vrk_user_host_id("a"), agent_value_from_request(request_for("a", "52000"), "T"));
        // Guards the dereference below. A failing ASSERT leaves only this lambda, so the checks
        // after the change call still run.
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->api_port, "52000");
        // Once an entry has left there is room for one more.
        EXPECT_TRUE(store.erase(get_vrk_user_host_id("b")));
        // Erasing b leaves two entries, d brings the count back to three, and e is refused again.
        EXPECT_NE(store.put(get_vrk_user_host_id("d"), agent_value_from_request(request_for("d"), "T")), nullptr);
        EXPECT_EQ(store.put(get_vrk_user_host_id("e"), agent_value_from_request(request_for("e"), "T")), nullptr);
        EXPECT_EQ(users_of(store), (std::vector<std::string>{"a", "c", "d"}));
    });
    // One line for each time the store filled up, not one per refusal.
    const std::string log = capture.text();
    // Four puts were refused: d, e and f while the store was first full, then e after it had
    // filled again. Each full period logs only its first refusal, hence two lines, naming d and e.
    EXPECT_EQ(occurrences(log, "Registry full, registration refused: "), 2u) << log;
    EXPECT_NE(log.find("Registry full, registration refused: d"), std::string::npos) << log;
    EXPECT_NE(log.find("Registry full, registration refused: e"), std::string::npos) << log;
    EXPECT_EQ(log.find("evict"), std::string::npos) << log;
}

TEST(AgentStore, TheTextBoundRefusesToo) {
    // The bound is exactly two entries of text. One-letter names and a fixed-width time make a, b
    // and c equally long, so the third would need three times the size of one. The limit of 100
    // entries is far off and plays no part.
    SharedRegState state(100, 2 * agent_text_bytes(agent_value_from_request(request_for("a"), now_utc_text())));
    const auto users = state.change([](AgentStore& store) {
        put(store, "a");
        put(store, "b");
        put(store, "c");
        return users_of(store);
    });
    EXPECT_EQ(users, (std::vector<std::string>{"a", "b"}));
}

TEST(AgentStore, ALeaseIsExclusiveAndLeavesTheStoreOpen) {
    SharedRegState state;
    // Reads take a callback with two parameters, the store and its generation; this one ignores
    // the second.
    const auto size = [](const AgentStore& store, std::uint64_t) { return store.size(); };
    {
        auto lease = state.try_lease();
        ASSERT_TRUE(lease);
        // Asking again does not wait: it returns an empty lease while the first is held.
        EXPECT_FALSE(state.try_lease());
        // The lease only keeps passes apart from each other; changes and reads go through without
        // it.
        state.change([](AgentStore& store) { put(store, "a"); });
        EXPECT_EQ(state.read(size), 1u);
    }
    // The lease was released when its scope ended, so it can be taken again.
    EXPECT_TRUE(state.try_lease());
}

TEST(AgentStore, EveryChangeCountsAGenerationAndReadsDoNot) {
    SharedRegState state;
    const std::uint64_t start = state.generation();
    state.read([](const AgentStore&, std::uint64_t) { return 0; });
    EXPECT_EQ(state.generation(), start);
    state.change([](AgentStore& store) { put(store, "a"); });
    // Editing an existing entry counts just like adding one, although the number of entries stays
    // the same.
    state.change([](AgentStore& store) {
        store.modify(get_vrk_user_host_id("a"), [](commons::AgentValue& value) { value.api_pid = "7"; });
    });
    // The callback gets the generation together with the store, so a reader can tie what it saw to
    // a number. Two change calls give start + 2.
    EXPECT_EQ(state.read([](const AgentStore&, std::uint64_t generation) { return generation; }), start + 2);
}

TEST(AgentStore, APassRemovesOnlyEntriesThatDidNotRegisterAgain) {
    SharedRegState state;
    const std::string key = get_vrk_user_host_id("a");
    state.change([&](AgentStore& store) {
        store.put(key, agent_value_from_request(request_for("a"), "2024-05-01T08:09:10.000000001Z"));
    });
    // The lambda returns by value, so seen is a copy that later changes to the store do not reach,
    // as a pass would hold it while working.
    const auto seen = state.read([&](const AgentStore& store, std::uint64_t) { return *store.find(key); });
    // Registered again while the pass ran: kept.
    state.change([&](AgentStore& store) {
        // Both the port and the registration time differ from the copy now, the time by one
        // second.
        refresh_agent_value(*store.find(key), request_for("a", "51009"), "2024-05-01T08:09:11.000000001Z");
    });
    // Compares the stored entry with the copy and erases only on a match; otherwise a slow pass
    // would drop an instance that has just registered again.
    EXPECT_FALSE(state.change([&](AgentStore& store) { return store.erase_if_unchanged(key, seen); }));
    const auto now_seen = state.read([&](const AgentStore& store, std::uint64_t) { return *store.find(key); });
    EXPECT_TRUE(state.change([&](AgentStore& store) { return store.erase_if_unchanged(key, now_seen); }));
    // The key is gone after the erase above, and a missing entry counts as nothing removed.
    EXPECT_FALSE(state.change([&](AgentStore& store) { return store.erase_if_unchanged(key, now_seen); }));
}

TEST(AgentListCache, KeepsOneAnswerForItsGenerationOnly) {
    const auto answer = [](std::string body) {
        http::Response r;
        r.status = 200;
        r.body = std::move(body);
        return r;
    };
    AgentListCache cache;
    // An empty cache must not answer for generation 0, the number a caller might ask for first.
    EXPECT_FALSE(cache.find(0, false));
    cache.keep(3, false, answer("three"));
    // Two requests can finish rendering in the opposite order to their generations. The late,
    // older answer is ignored, so 3 stays kept and 2 is not found.
    cache.keep(2, false, answer("two"));  // built before a later one was kept
    // A kept answer carries its text in shared_body, not in body.
    EXPECT_EQ(*cache.find(3, false)->shared_body, "three");
    EXPECT_FALSE(cache.find(2, false));
    EXPECT_FALSE(cache.find(4, false));
    // Signed and unsigned answers are told apart even within one generation, since a client asking
    // for a signature must not receive an answer without one.
    EXPECT_FALSE(cache.find(3, true)) << "kept unsigned, asked signed";
    // Signed without a device key in use (none could be read): never kept.
    ASSERT_EQ(security::get_device_key(), nullptr);
    cache.keep(5, true, answer("five"));
    EXPECT_FALSE(cache.find(5, true));
}

// The key is the SHA-256 digest of host, "::" and user, so host "Box" and user "Alice" give the
// digest of "Box::Alice". Lookups have to use the exact spelling of the registration, because a
// change of case gives a different key.
TEST(StoreKey, DigestsHostAndUserWithTheUserCaseKept) {
    EXPECT_EQ(get_vrk_user_host_id("Alice"), security::sha256_digest(sys::netbios_name() + "::Alice"));
    EXPECT_NE(get_vrk_user_host_id("Alice"), get_vrk_user_host_id("alice"));
    EXPECT_EQ(_get_vrk_user_host_id("Alice", "Box"), security::sha256_digest("Box::Alice"));
    EXPECT_EQ(get_vrk_user_host_id("Alice"), _get_vrk_user_host_id("Alice", sys::netbios_name()));
    // The digest is 32 bytes written as two hex characters each, whatever the length of the name.
    EXPECT_EQ(get_vrk_user_host_id("u").size(), 64u);
}

// The time is stored as the text passed in, which is why a marker such as "T0" will do here. The
// host name comes from the request, not from the machine running the test.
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
    // Sets the client's time and the CONSENT state before the refresh, so the checks below can
    // tell whether refreshing resets them.
    mark_agent_consent(value, "T1");
    auto again = request_for("alice", "52000");
    // Has to be ignored: the entry keeps the host name it was created with.
    again.hostname = "other";
    again.api_pid = "99";
    refresh_agent_value(value, again, "T2");
    EXPECT_EQ(value.hostname, "Box");
    EXPECT_EQ(value.api_port, "52000");
    EXPECT_EQ(value.api_pid, "99");
    EXPECT_EQ(value.api_last_used, "T2");
    // Still the time of the consent mark, T1, while api_last_used has moved on to T2. The two
    // times are kept separately.
    EXPECT_EQ(value.client_last_used, "T1");
    EXPECT_EQ(value.connection_state, commons::ConnectionState::CONSENT);
    EXPECT_FALSE(value.consent_token);
}

// The fixed width makes the text sort in time order, and lets the text-bound test above rely on
// equally long entries.
TEST(RegistrationRules, TimesAreUtcWithNineDigits) {
    EXPECT_TRUE(std::regex_match(now_utc_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)")))
        << now_utc_text();
}

TEST(CorsContainment, HoldsWhenEveryOriginIsInTheSet) {
    // The set belongs to the process and not to a store, and nothing here removes entries, so the
    // origins remain for later tests in the same run.
    commons::utils::insert_into_cors_set("https://contained.example");
    commons::utils::insert_into_cors_set("https://more.example");
    // The set holds at least two origins and only one is asked about: despite the name, this is
    // containment and not equality. In the next check a single unknown origin is enough to fail
    // it.
    EXPECT_TRUE(is_cors_equal(std::vector<std::string>{"https://contained.example"}));
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{"https://contained.example", "https://new.example"}));
    // Origins are compared as text, with case kept.
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{"https://CONTAINED.example"}));
    // An empty list does not count as contained, although each of its zero origins trivially would
    // be. A missing list gives the same result.
    EXPECT_FALSE(is_cors_equal(std::vector<std::string>{}));
    EXPECT_FALSE(is_cors_equal(std::nullopt));
}

// The application of one worker, answering requests without a socket.
class RegApp : public ::testing::Test {
protected:
    // The size has a default because the test framework constructs the fixture without arguments;
    // a derived fixture passes its own. The state goes into both the member and the application's
    // configuration, so the two share one store.
    explicit RegApp(std::size_t max_agents = kMaxAgents) : state_(std::make_shared<SharedRegState>(max_agents)) {
        auto data = std::make_shared<const gen_api::AppData>(gen_api::AppData{
            std::make_shared<const gen_api::AppState>(gen_api::AppState{"", "", "", "", false}),
            std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{kRegJsonLimit}, "/nonexistent", false,
            true, gen_api::PlatformKind::Linux, defaults::client_marker(), "linux", "dns", std::nullopt, false,
            "prod"});
        // app_factory returns a callable that builds an application; it is called once, right
        // here.
        app_ = app_factory(RegAppConfig{false, false, data, state_,
                                        std::make_shared<const ConsentKey>(core::SecretString(std::string(32, 'k')))})();
    }

    // Sends the registry's token unless told otherwise; passing an empty optional leaves the
    // authorization header out altogether.
    http::Response send(std::string method, std::string target, std::string body = {},
                        std::optional<std::string> bearer = defaults::registry_token()) {
        http::Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.headers.set("x-csrf-token", defaults::client_marker());
        request.headers.set("content-type", "application/json");
        if (bearer) request.headers.set("authorization", "Bearer " + *bearer);
        request.body = std::move(body);
        // Runs the handler to its end before returning, so when send returns the effects on the
        // store can be checked at once.
        http::Response answer = test::run_awaitable(app_->handle(std::move(request)));
        // The bytes the server sends for a kept answer.
        if (answer.shared_body) answer.body = *answer.shared_body;
        return answer;
    }

    std::string ping_body(const std::string& user) {
        return json::to_string(request_for(user));
    }

    // Declared before app_, so the application is destroyed first, while the fixture still holds
    // the state.
    std::shared_ptr<SharedRegState> state_;
    std::unique_ptr<http::Application> app_;
};

// The same with room for three instances.
class FullRegApp : public RegApp {
protected:
    FullRegApp() : RegApp(3) {}
};

TEST_F(RegApp, StoreRoutesAreServedWhileAPassRuns) {
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    // Held until the test ends, so every request in the loop runs while the lease is taken.
    auto lease = state_->try_lease();
    ASSERT_TRUE(lease);
    const struct {
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {"POST", "/v3/agents/ping", 200}, {"GET", "/v3/agents", 200}, {"GET", "/v3/agents/alice", 200},
        {"GET", "/v3/agents/carol", 500}, {"PATCH", "/v3/cleanup", 202},
    };
    // The ping adds bob; the same body goes to the other routes, where it must make no difference.
    // A user nobody registered gives 500, and a cleanup request is accepted with 202 although the
    // lease is taken.
    for (const auto& c : cases) EXPECT_EQ(send(c.method, c.target, ping_body("bob")).status, c.status) << c.target;
    // Alice and bob: the accepted cleanup has removed neither.
    EXPECT_EQ(state_->read([](const AgentStore& store, std::uint64_t) { return store.size(); }), 2u);
}

TEST_F(RegApp, TheListIsRenderedAgainOnlyWhenTheStoreChanges) {
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    const auto first = send("GET", "/v3/agents");
    ASSERT_EQ(first.status, 200u);
    EXPECT_NE(first.body.find(R"("username":"alice")"), std::string::npos) << first.body;
    const auto kept = state_->generation();
    const auto second = send("GET", "/v3/agents");
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.headers.first("content-type"), first.headers.first("content-type"));

    // Registering the same user again adds no entry but still moves the generation on, and that
    // alone must retire the kept list.
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    EXPECT_GT(state_->generation(), kept);
    const auto refreshed = send("GET", "/v3/agents");
    EXPECT_NE(refreshed.body, first.body) << "a new registration time";
    // With no change in between, the new text is repeated just as the first one was.
    EXPECT_EQ(send("GET", "/v3/agents").body, refreshed.body);
}

TEST_F(RegApp, EveryAnswerOfOneGenerationSharesTheKeptBytes) {
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    // Does not go through send, which would copy the shared text into body and hide where the
    // answer holds it.
    const auto get = [this] {
        http::Request request;
        request.method = "GET";
        request.target = "/v3/agents";
        request.headers.set("x-csrf-token", defaults::client_marker());
        return test::run_awaitable(app_->handle(std::move(request)));
    };
    const auto first = get();
    const auto second = get();
    ASSERT_TRUE(first.shared_body && second.shared_body);
    EXPECT_TRUE(first.body.empty());
    // Compares addresses, since equal text would not show that the bytes were shared.
    EXPECT_EQ(first.shared_body.get(), second.shared_body.get()) << "one buffer, not a copy per answer";
    EXPECT_NE(first.shared_body->find(R"("username":"alice")"), std::string::npos) << *first.shared_body;
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("bob")).status, 200u);
    const auto changed = get();
    // first still owns the old buffer, so the new one cannot have been placed at the same address
    // and compare equal by chance.
    EXPECT_NE(changed.shared_body.get(), first.shared_body.get());
    EXPECT_NE(changed.shared_body->find(R"("username":"bob")"), std::string::npos);
}

TEST_F(RegApp, APingWithoutTheTokenChangesNothing) {
    // A missing token and a wrong one must give the same status and body, so the answer does not
    // tell them apart.
    for (const std::optional<std::string>& bearer :
         {std::optional<std::string>(), std::optional<std::string>(defaults::registry_token() + "x")}) {
        const auto answer = send("POST", "/v3/agents/ping", ping_body("alice"), bearer);
        // Callers have to read the code in the body: the status is 500 here, not 401.
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, R"({"success":false,"code":113140,"description":"Unauthorized"})");
    }
    EXPECT_EQ(state_->read([](const AgentStore& store, std::uint64_t) { return store.size(); }), 0u);
}

// A flood of registrations of new users, with the registry's token: once the
// store is full each one is refused, and the instance that keeps registering
// stays findable.
TEST_F(FullRegApp, AFloodOfRegistrationsLeavesALiveInstanceFindable) {
    // Takes one of the three places, which leaves two for the flood.
    ASSERT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u);
    std::size_t refused = 0;
    for (int i = 0; i < 50; ++i) {
        const auto answer = send("POST", "/v3/agents/ping", ping_body("flood-" + std::to_string(i)));
        // flood-0 and flood-1 fill the store; from i = 2 on each new user is refused.
        if (i < 2) {
            EXPECT_EQ(answer.status, 200u) << i;
            continue;
        }
        EXPECT_EQ(answer.status, 503u) << i;
        EXPECT_EQ(answer.body, R"({"success":false,"code":1234})") << i;
        ++refused;
        // alice's instance goes on registering every cycle meanwhile.
        if (i % 10 == 0) {
            // Reached at i = 10, 20, 30 and 40, as 0 has already left through the continue. A
            // stored key may register again while new ones are turned away.
            EXPECT_EQ(send("POST", "/v3/agents/ping", ping_body("alice")).status, 200u) << i;
        }
    }
    // 50 attempts less the two that were accepted.
    EXPECT_EQ(refused, 48u);
    const auto found = send("GET", "/v3/agents/alice");
    ASSERT_EQ(found.status, 200u) << found.body;
    EXPECT_NE(found.body.find(R"("username":"alice")"), std::string::npos) << found.body;
    // The first refused user left nothing behind to be found.
    EXPECT_EQ(send("GET", "/v3/agents/flood-2").status, 500u);
    // Names the exact remaining entries, so this would also catch a flood entry that had replaced
    // an earlier one without changing the count.
    EXPECT_EQ(state_->read([](const AgentStore& store, std::uint64_t) { return users_of(store); }),
              (std::vector<std::string>{"alice", "flood-0", "flood-1"}));
}

}  // namespace
}  // namespace vrk::registry
