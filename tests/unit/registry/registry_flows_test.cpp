// The consent and validation flows' records and the rules that need no
// instance: the path segment, repeats, the debug forms, calls side by side
// within one bound, and the flows while a pass holds the lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/defaults/defaults.hpp"
#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "registry/reg.hpp"
#include "registry/reg_consent.hpp"
#include "registry/reg_impl.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::registry {
namespace {

// Checks the pieces that the consent and validation flows are built from, then the flows
// themselves through HTTP requests handled in process. The first tests cover texts and records:
// path segments, instance URLs, answers read from JSON, issued consents and debug lines. Waits
// then watches how call_all_within spreads calls over its lanes and its time bound. FlowApp builds
// an application that shares its store and consent key with the test, so a test can prepare an
// entry, post a request and read back what the flow did to it.
commons::AgentValue stored_agent(std::string user = "u") {
    commons::AgentRequest request{std::move(user), "box", "127.0.0.1", "1", "42", "127.0.0.1", "2", "43",
                                  std::nullopt,    "m",   std::nullopt};
    return agent_value_from_request(request, "2024-05-01T08:09:10.123456789Z");
}

// Letters, digits and "-", ".", "_", "~" stay; other bytes become "%" and two capital hex digits.
// A slash thus cannot split the name into two segments, and "%" itself becomes "%25". Encoding
// goes byte by byte, so the two UTF-8 bytes of one letter give "%C3%AB". As dots are kept, ".."
// passes through unchanged.
TEST(InstanceCalls, AUserNameIsOnePathSegment) {
    const struct {
        const char* name;
        const char* segment;
    } cases[] = {
        {"alice", "alice"},          {"A-b.c_d~e", "A-b.c_d~e"},  {"a/b", "a%2Fb"},
        {"a b?c#d", "a%20b%3Fc%23d"}, {"50%", "50%25"},           {"zo\xC3\xAB", "zo%C3%AB"},
        {"..", ".."},                {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.name), c.segment) << c.name;
}

TEST(InstanceCalls, TheAddressTakesTheStoredTextsAndTheRegistrysMode) {
    auto agent = stored_agent();
    agent.api_ip = "localhost";
    agent.api_port = "51001";
    // The scheme follows the first argument of instance_calls; host and port are the entry's
    // stored texts.
    EXPECT_EQ(instance_url(instance_calls(true, "/f"), agent, "/clipboard"), "https://localhost:51001/clipboard");
    EXPECT_EQ(instance_url(instance_calls(false, "/f"), agent, "/event/ds-ping"), "http://localhost:51001/event/ds-ping");
    // The certificate's path is the given folder with the fixed name vrk.cer.
    EXPECT_EQ(instance_calls(true, "/f").trust.local_certificate, "/f/vrk.cer");
    EXPECT_EQ(instance_calls(true, "/f").time_limit, std::chrono::seconds(5));
}

TEST(InstanceAnswers, ReadAsTheirRecords) {
    // Members the record does not know are skipped, so an instance may send more than is needed. A
    // missing or null "data", a value of the wrong type, or further text after the object makes
    // the whole answer unreadable.
    const struct {
        const char* body;
        bool clipboard_read;
    } cases[] = {
        {R"({"success":true,"data":"code-1"})", true},
        {R"({"success":true,"data":"code-1","extra":{"a":[1]},"signature":"s"})", true},
        {R"({"success":true,"data":null})", false},
        {R"({"success":true})", false},
        {R"({"success":"true","data":"x"})", false},
        {R"({"success":true,"data":"x"} {})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<bool>(json::read_record<ClipboardApiResponse>(c.body)), c.clipboard_read) << c.body;
    // "success" and "data" are read independently; a false "success" does not hide the data.
    EXPECT_EQ(json::read_record<BoolApiResponse>(R"({"success":false,"data":true})").value().data, true);
    // Here "data" may be absent, unlike in the clipboard's answer: the record is read and its data
    // is empty. A text in place of the boolean is still an error.
    EXPECT_FALSE(json::read_record<BoolApiResponse>(R"({"success":true})").value().data);
    EXPECT_FALSE(json::read_record<BoolApiResponse>(R"({"success":true,"data":"true"})"));
}

// The first occurrence decides the place: b, a, b, c, a becomes b, a, c. Sorting the texts to find
// repeats would lose that order.
TEST(ConsentRecords, RepeatsAreRemovedKeepingFirstPlaces) {
    const std::vector<std::string> texts{"b", "a", "b", "c", "a"};
    EXPECT_EQ(without_repeats(texts), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(without_repeats({}).empty());
}

// An absent list and an empty list are different answers: nullopt drops the member, while an empty
// vector is written as [].
TEST(ConsentRecords, AnswersLeaveAbsentMembersOut) {
    EXPECT_EQ(json::to_string(ConsentResponse{std::nullopt, std::nullopt, ConsentState::USE_DS_CENTRAL_REG}),
              R"({"consentState":"USE_DS_CENTRAL_REG"})");
    EXPECT_EQ(json::to_string(ConsentResponse{std::nullopt, std::vector<std::string>{}, ConsentState::REQUIRED}),
              R"({"consents":[],"consentState":"REQUIRED"})");
    EXPECT_EQ(json::to_string(ConsentResponse{"c", std::vector<std::string>{"c"}, ConsentState::APPROVED}),
              R"({"consent":"c","consents":["c"],"consentState":"APPROVED"})");
}

// A fixed key of the right size, so a test can work out the same hash that the application does.
ConsentKey test_key() { return ConsentKey(core::SecretString(std::string(kConsentKeySize, 'k'))); }

TEST(ConsentRecords, AnIssuedConsentCarriesTheAgentAndItsKeyedHash) {
    const auto agent = stored_agent();
    const ConsentKey key = test_key();
    const std::string text = issue_consent(agent, key);
    const auto decoded = commons::decode_consent(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().agent, agent);
    EXPECT_EQ(decoded.value().signed_hash, key.hash(agent));
    // The consent is base64 over plain JSON, so its holder can read the agent in it; what ties it
    // to the registry is the keyed hash at its end.
    EXPECT_EQ(base64::decode(text).value(),
              R"({"agent":)" + json::to_string(agent) + R"(,"signedHash":")" + key.hash(agent) + "\"}");
}

// Calls that each wait for the time given to them, or for `hold` when shorter,
// counting how many run at once.
struct Waits {
    // How long a call would like to take; the time left in the bound may cut it short.
    std::chrono::milliseconds hold;
    std::size_t running = 0;
    // The highest value `running` has reached.
    std::size_t most = 0;
    // Indices in the order in which the calls began, not in which they ended.
    std::vector<std::size_t> started;
    // The returned function keeps a pointer to this object, so the Waits must outlive the run that
    // uses it.
    PassCall call() {
        return [this](std::size_t i, std::chrono::milliseconds left) -> boost::asio::awaitable<void> {
            started.push_back(i);
            // Counted up before comparing, so the call that is just starting is included.
            most = std::max(most, ++running);
            // Waiting for the shorter of the two lets a call with a hold of an hour still end when
            // the bound does.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::min(hold, left));
            co_await timer.async_wait(boost::asio::use_awaitable);
            // Comes after the wait, so a call counts as running for the whole time it is
            // suspended.
            --running;
        };
    }
};

TEST(PassCalls, RunSideBySideAtMostSixteenInIndexOrder) {
    Waits waits{std::chrono::milliseconds(20), 0, 0, {}};
    // Forty calls of 20 ms over sixteen lanes take about three rounds, far inside the 60 seconds,
    // so time is not what limits them here.
    const auto called = test::run_awaitable(call_all_within(40, std::chrono::seconds(60), waits.call()));
    EXPECT_EQ(called, std::vector<bool>(40, true));
    // Equality checks both sides: the limit is not passed, and it is reached, so the calls do run
    // side by side.
    EXPECT_EQ(waits.most, kMaxConcurrentCalls);
    std::vector<std::size_t> in_order(40);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(waits.started, in_order);
    // With no calls to make, the answer is an empty list and not an error.
    EXPECT_TRUE(test::run_awaitable(call_all_within(0, std::chrono::seconds(1), waits.call())).empty());
}

TEST(PassCalls, NoneStartsOnceTheBoundHasPassed) {
    // Sixteen calls hold their lanes for all of the bound: the other four are
    // never called.
    Waits waits{std::chrono::hours(1), 0, 0, {}};
    // Each of the first sixteen waits for the smaller of an hour and what is left of 300 ms, so a
    // lane comes free only when no time remains.
    const auto called = test::run_awaitable(call_all_within(20, std::chrono::milliseconds(300), waits.call()));
    std::vector<bool> expected(20, true);
    // Indices 0 to 15 were called and 16 to 19 were not. The answer keeps one place per index, so
    // a caller can tell which entries had no call.
    std::fill(expected.begin() + kMaxConcurrentCalls, expected.end(), false);
    EXPECT_EQ(called, expected);
}

TEST(DebugForms, ShowEveryFieldButNoCredential) {
    commons::AgentRequest request{"u", "box", "127.0.0.1", "1", "42", "127.0.0.1", "2", "43",
                                  std::string("tok-secret"), "m", std::vector<std::string>{"https://a.example"}};
    // The whole line is compared, so a field added to the request must be added here too. A token
    // shows as Some(<hidden>): a log tells that there was one, but not what it was.
    EXPECT_EQ(commons::describe(request),
              R"(AgentRequest { username: "u", hostname: "box", api_ip: "127.0.0.1", api_port: "1", api_pid: "42", )"
              R"(sandbox_ip: "127.0.0.1", sandbox_port: "2", sandbox_pid: "43", consent_token: Some(<hidden>), )"
              R"(machine_id: "m", cors: ["https://a.example"] })");
    // Absent values read None, which keeps "no token" apart from a hidden one.
    request.consent_token.reset();
    request.cors.reset();
    EXPECT_NE(commons::describe(request).find(R"(consent_token: None, machine_id: "m", cors: None })"),
              std::string::npos);

    auto agent = stored_agent();
    agent.consent_token = "tok-secret";
    const std::string line = describe(SelectedAgent{"k1", agent});
    EXPECT_EQ(line,
              R"(SelectedAgent { user_host_digest: "k1", agent: AgentValue { username: "u", hostname: "box", )"
              R"(api_ip: "127.0.0.1", api_port: "1", api_pid: "42", sandbox_ip: "127.0.0.1", sandbox_port: "2", )"
              R"(sandbox_pid: "43", api_last_used: "2024-05-01T08:09:10.123456789Z", client_last_used: None, )"
              R"(validity_in_days: "365", connection_state: ONLINE, consent_token: Some(<hidden>) } })");
    // Looks for the token itself, so the check still holds if the expected line above is edited.
    EXPECT_EQ(line.find("tok-secret"), std::string::npos);
}

// The application of one worker.
class FlowApp : public ::testing::Test {
protected:
    // state_, key_ and app_ are initialised before this body runs, although they are declared
    // further down, so the application can be given the first two here.
    FlowApp() {
        auto data = std::make_shared<const gen_api::AppData>(gen_api::AppData{
            std::make_shared<const gen_api::AppState>(gen_api::AppState{"", "", "", "", false}),
            std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{kRegJsonLimit}, "/nonexistent", false,
            true, gen_api::PlatformKind::Linux, defaults::client_marker(), "linux", "dns", std::nullopt, false,
            "prod"});
        // The application gets shared pointers to the same store and key that the test holds; what
        // a test stores is what the flows see.
        app_ = app_factory(RegAppConfig{false, false, data, state_, key_})();
    }
    http::Response post(std::string target, std::string body) {
        http::Request request;
        request.method = "POST";
        request.target = std::move(target);
        // The marker goes out as the CSRF token along with the JSON content type, so that a test's
        // outcome is decided by its body.
        request.headers.set("x-csrf-token", defaults::client_marker());
        request.headers.set("content-type", "application/json");
        request.body = std::move(body);
        return test::run_awaitable(app_->handle(std::move(request)));
    }
    // Stores `agent` under its key; the instance at 127.0.0.1:1 never answers.
    void store(const commons::AgentValue& agent) {
        // The key is derived from the entry's own user and host names, so storing the same pair
        // again addresses the same entry.
        state_->change([&agent](AgentStore& store) {
            store.put(_get_vrk_user_host_id(agent.username, agent.hostname), agent);
        });
    }
    // Reads the first entry, so something must have been stored before; the tests here store just
    // one.
    commons::ConnectionState stored_state() {
        return state_->read([](const AgentStore& store, std::uint64_t) { return store.values().front().connection_state; });
    }
    // Declared before app_, so both this and the key are destroyed after the application that uses
    // them.
    std::shared_ptr<SharedRegState> state_ = std::make_shared<SharedRegState>();
    std::shared_ptr<const ConsentKey> key_ = std::make_shared<const ConsentKey>(test_key());
    std::unique_ptr<http::Application> app_;
};

TEST_F(FlowApp, ASecondPassIsRefusedAtOnceAndValidationGoesOn) {
    const auto agent = stored_agent();
    store(agent);
    // Stands in for a pass under way. The lease stays in this variable to the end of the test, so
    // both requests below run while it is held.
    auto lease = state_->try_lease();
    ASSERT_TRUE(lease);

    // The consent flow needs the lease, and answers 503 when it is taken.
    const auto consent = post("/v3/consent", R"({"codeWord":"x"})");
    EXPECT_EQ(consent.status, 503u);
    EXPECT_EQ(consent.body, R"({"success":false,"code":1234})");

    // The entry is found and marked; its instance does not confirm.
    const auto validated = post("/v3/validate", R"({"consents":[")" + issue_consent(agent, *key_) + R"("]})");
    EXPECT_EQ(validated.status, 200u) << validated.body;
    EXPECT_EQ(validated.body, R"({"success":true,"data":{"consents":[],"consentState":"REQUIRED"}})");
    // The answer above lists no consent, but the stored state has moved from ONLINE to CONSENT.
    // This shows that validation got as far as the entry without the lease.
    EXPECT_EQ(stored_state(), commons::ConnectionState::CONSENT);
}

TEST_F(FlowApp, AConsentHashedWithoutTheKeyIsDroppedUnseen) {
    const auto agent = stored_agent();
    store(agent);
    // The agent in each consent is the stored one, to the letter, so the hash is the only thing
    // that can be refused.
    const struct {
        const char* what;
        std::optional<std::string> hash;
    } forged[] = {
        {"unkeyed SHA-256", commons::consent_hash(agent)},
        {"another key", ConsentKey(core::SecretString(std::string(kConsentKeySize, 'x'))).hash(agent)},
        {"no hash", std::nullopt},
    };
    for (const auto& f : forged) {
        SCOPED_TRACE(f.what);
        const std::string text = commons::encode_consent(commons::ConsentDTO{agent, f.hash});
        const auto answer = post("/v3/validate", R"({"consents":[")" + text + R"("]})");
        // The same body as for a true consent whose instance does not confirm, so the caller
        // cannot tell the two apart. Only the stored state, checked below, shows the difference.
        EXPECT_EQ(answer.body, R"({"success":true,"data":{"consents":[],"consentState":"REQUIRED"}})");
    }
    // Checked once after the loop: a mark set by any of the three would still be there.
    EXPECT_EQ(stored_state(), commons::ConnectionState::ONLINE) << "a forged consent marks nothing";
}

}  // namespace
}  // namespace vrk::registry
