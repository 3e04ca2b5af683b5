// The two DS transports against the DS stand-in: the requests they send, how
// they judge answers, the limits and the synchronisation's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_standin.hpp"
#include "ds/ds_utils.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using nlohmann::json;
using vrk::VRKError;
namespace fs = std::filesystem;

// Wrapping the result gives it the empty state that a DS result lacks, so the support helper can
// drive it like other awaitables.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs a DS operation to its end (its result has no empty state).
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    // The optional always holds a value once the task completes, since as_optional returns
    // whatever it awaited. The full qualification matters: the bare name could resolve to this
    // template itself.
    return std::move(*vrk::test::run_awaitable(as_optional(std::move(task))));
}

class DsTransport : public ::testing::TestWithParam<bool> {
protected:
    // gtest calls this before the first test of the suite, which puts the variable in place ahead
    // of any transfer made here.
    static void SetUpTestSuite() {
        // Read once per process: every transfer of this suite has T = 2 s.
        ::setenv("VRK_DS_TIMEOUT", "2", 1);
    }
    void SetUp() override {
        // The tests read the certificate from this folder, so the keys come first. A fatal failure
        // here makes gtest skip the test body.
        ASSERT_TRUE(vrk::security::init_device_keys(user_.path()));
        ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1);
        settings_.api_url = ds_.api_url();
        settings_.user_folder = user_.path();
        settings_.use_curl = curl();
        // The third value, 24000, is the one the ping test expects back as apiPort.
        vrk::commons::utils::set_agent_info({"user", "127.0.0.1", "24000", "11", "127.0.0.1", "56000", "12"});
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    bool curl() const { return GetParam(); }
    // The tests use the returned pointer as a temporary. It lives to the end of the full
    // expression, so it outlasts the run_awaitable call that drives its coroutine. Keeping the
    // awaitable in a variable first would leave it with a destroyed client.
    std::unique_ptr<DsClient> client() const { return resolve_client(settings_); }
    void register_here() const {
        ds_.know_device(vrk::security::get_vrk_machine_id(), *vrk::security::get_device_x509_cert(user_.path()));
    }
    // The version is spelled out here and again as versionId in the context-config test, so both
    // change together.
    std::string user_agent() const { return "vrk-api/3.7.9 (" + vrk::security::get_vrk_machine_id() + ")"; }

    vrk::test::DsStandIn ds_;
    vrk::test::TempDir user_;
    vrk::commons::DsSettings settings_;
};

// An answer with status 500 still succeeds when its body holds both data fields, and one with 404
// fails only for what its body lacks.
TEST_P(DsTransport, StatusIsJudgedByTheBodyAlone) {
    ds_.script({{"/v3_5/system/status", {{"status", 500}, {"body", R"({"data":{"version":"1","uptime":"2"}})"}}}});
    auto status = run_awaitable(client()->check_status(settings_.api_url));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, (DsStatus{"1", "2"}));
    const auto sent = ds_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_EQ(sent[0]["path"], "/v3_5/system/status");
    for (const char* name : {"User-Agent", "apikey", "Content-Type", "Authorization"})
        EXPECT_FALSE(vrk::test::has_header(sent[0], name)) << name;

    // Incomplete data and a body that is not JSON both count as JSON failures, which carry no
    // error code. Well-formed JSON without data gives DsCommunicationError.
    const struct {
        const char* body;
        std::optional<VRKError> error;  // nothing: a JSON failure
    } failing[] = {
        {R"({"data":{"version":"1"}})", std::nullopt},
        {"<html>404</html>", std::nullopt},
        {R"({"success":true})", VRKError::DsCommunicationError},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.body);
        ds_.script({{"/v3_5/system/status", {{"status", 404}, {"body", c.body}}}});
        auto failed = run_awaitable(client()->check_status(settings_.api_url));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().error, c.error);
        // With no code to compare, the message text is the only sign of a JSON failure.
        if (!c.error) {
            EXPECT_NE(failed.error().text().find("JSON"), std::string::npos) << failed.error().text();
        }
    }
}

TEST_P(DsTransport, RegistrationTokenAndRegistration) {
    settings_.api_key = "key-1";
    // The token is taken from data even though success is false.
    ds_.script({{"/v3_5/tokens/registration", {{"body", R"({"success":false,"data":"t"})"}}}});
    auto token = run_awaitable(client()->get_registration_token(settings_));
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token, "t");
    const json request = ds_.requests().at(0);
    // The two transports spell this header name differently, hence the choice by curl().
    EXPECT_EQ(vrk::test::header_of(request, curl() ? "user-agent" : "User-Agent"), user_agent());
    EXPECT_EQ(vrk::test::header_of(request, "apikey"), "key-1");
    // Only the curl transport sends a Content-Type with this request.
    EXPECT_EQ(vrk::test::header_of(request, "Content-Type"), curl() ? "application/json" : "<none>");

    ds_.script({{"/v3_5/tokens/registration", {{"body", R"({"success":true})"}}}});
    auto missing = run_awaitable(client()->get_registration_token(settings_));
    ASSERT_FALSE(missing);
    // The same answer gives a different code on each transport, yet the same text.
    EXPECT_EQ(missing.error().error, curl() ? VRKError::DsCommunicationError : VRKError::VRKGenericError);
    EXPECT_EQ(missing.error().text(), "VRK Error");

    // A real one-use token, then the registration it allows.
    ds_.script(json::object());
    auto issued = run_awaitable(client()->get_registration_token(settings_));
    ASSERT_TRUE(issued);
    const std::string certificate = *vrk::security::get_device_x509_cert(user_.path());
    auto registered = run_awaitable(client()->register_device(settings_, *issued, certificate));
    ASSERT_TRUE(registered) << registered.error().text();
    EXPECT_EQ(*registered, "registered");
    const json post = ds_.requests().back();
    EXPECT_EQ(vrk::test::header_of(post, curl() ? "authorization" : "Authorization"), "Bearer " + *issued);
    EXPECT_EQ(json::parse(std::string(post["body"]))["certificate"], certificate);
}

// Covers line feed, carriage return, 0x7F and 0x01 in the bearer token, then a line break in the
// API key. Each hex escape ends its literal because a following hex digit would be read as part of
// it.
TEST_P(DsTransport, ControlCharactersInHeaderValuesSendNothing) {
    const std::string certificate = *vrk::security::get_device_x509_cert(user_.path());
    for (const char* token : {"a\nb", "a\rb", "a\x7F", "a\x01"}) {
        auto refused = run_awaitable(client()->register_device(settings_, token, certificate));
        EXPECT_FALSE(refused);
    }
    settings_.api_key = "k\r\nX-Injected: 1";
    EXPECT_FALSE(run_awaitable(client()->get_registration_token(settings_)));
    EXPECT_TRUE(ds_.requests().empty());
}

TEST_P(DsTransport, PingSendsTheSignedAgentRecord) {
    register_here();
    vrk::test::LogCapture capture;
    auto pinged = run_awaitable(client()->ds_reg_ping(settings_, std::nullopt));
    ASSERT_TRUE(pinged) << pinged.error().text();
    const json sent = ds_.requests().at(0);
    EXPECT_EQ(sent["path"], "/v3_5/agents/ping");
    EXPECT_TRUE(sent["verified"].get<bool>()) << sent.dump();
    const std::string id = vrk::security::get_vrk_machine_id();
    // The header is compared as text, so field order and spacing count too.
    EXPECT_EQ(sent["jws"]["header"], R"({"alg":"RS256","typ":"JWT","kid":")" + id + "\"}");
    const json claims = sent["jws"]["claims"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : claims["vrk"].items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    // nlohmann sorts keys: compare as sets, the order is checked on the writer.
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(claims["vrk"]["apiPort"], "24000");
    EXPECT_EQ(vrk::test::header_of(sent, curl() ? "user-agent" : "User-Agent"), user_agent());
    // The signed token must not show up in the log.
    EXPECT_EQ(capture.text().find(std::string(json::parse(std::string(sent["body"]))["jws"])), std::string::npos);

    ds_.script({{"/v3_5/agents/ping", {{"body", "{}"}}}});
    vrk::test::LogCapture warned;
    auto unanswered = run_awaitable(client()->ds_reg_ping(settings_, std::nullopt));
    // An empty object as the answer is a success for curl and a failure for the other transport,
    // and each logs its own warning.
    EXPECT_EQ(static_cast<bool>(unanswered), curl());
    EXPECT_NE(warned.text().find(curl() ? "...could not check version of Distribution Service"
                                        : "...could not Ping to Distribution Service Central Registry"),
              std::string::npos)
        << warned.text();
}

TEST_P(DsTransport, SyncSendsTheCountersWholeAndRemovesOnlyWhatWasSent) {
    register_here();
    SyncRequest stored = new_sync_request("OLD CERT");
    stored.txs.emplace();
    for (int i = 0; i < 5000; ++i)
        stored.txs->push_back(DeviceTransactions{"https://o" + std::to_string(i), 2, "beid", DsUseCase::READ,
                                                 "2026-12-17", "tag"});
    ASSERT_TRUE(write_ds_sync_request_json_to_file(user_.path(), stored));

    ds_.script({{"/v3_5/device/synchronise/all", {{"body", "{}"}}}});
    auto refused = run_awaitable(client()->ds_sync_all(settings_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, VRKError::DsCommunicationError);
    // A refused synchronisation must leave the stored counters untouched.
    EXPECT_EQ(read_ds_sync_request_to_object(user_.path())->txs->size(), 5000u);

    // While the stand-in holds its answer, one more count arrives.
    ds_.script({{"/v3_5/device/synchronise/all", {{"delay", 1}}}});
    // Drops the refused attempt, so that at(0) below is the second synchronisation.
    ds_.forget_requests();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        vrk::test::run_awaitable(update_counters(user_.path(), "late-agent", DsUseCase::SIGN, "beid", "https://late", "t"));
    });
    auto synced = run_awaitable(client()->ds_sync_all(settings_));
    // The join comes before the assertion because a failed ASSERT returns at once, and destroying
    // a joinable std::thread ends the process.
    late.join();
    ASSERT_TRUE(synced) << synced.error().text();
    const json sent = ds_.requests().at(0);
    EXPECT_TRUE(sent["verified"].get<bool>());
    const json record = sent["jws"]["claims"]["vrk"];
    // The record carries the device's current certificate, not the stored "OLD CERT".
    EXPECT_EQ(record["certificate"], *vrk::security::get_device_x509_cert(user_.path()));
    // The late count is not among those sent: 5000 go out, and of the 5001 then stored exactly one
    // stays.
    EXPECT_EQ(record["transactions"].size(), 5000u);
    const auto left = read_ds_sync_request_to_object(user_.path());
    ASSERT_TRUE(left && left->txs);
    ASSERT_EQ(left->txs->size(), 1u);
    EXPECT_EQ(left->txs->front().label, "https://late");
    EXPECT_EQ(left->user_agents->items, std::vector<std::string>{"late-agent"});
}

TEST_P(DsTransport, SyncWithoutCertificateSendsNothing) {
    // SetUp created this certificate, so it has to be removed for the case to arise.
    fs::remove(user_.path() / "device_x509_der.pub");
    auto failed = run_awaitable(client()->ds_sync_all(settings_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error, VRKError::CertificateNotFoundError);
    EXPECT_TRUE(ds_.requests().empty());
}

TEST_P(DsTransport, UntrustedOrSilentDsFails) {
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", user_.path().c_str(), 1);  // an empty trust store
    auto untrusted = run_awaitable(client()->check_status(settings_.api_url));
    ::unsetenv("SSL_CERT_DIR");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(ds_.requests().empty());

    ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1);
    // A DS that takes the request and sends nothing is given up on once the
    // connection has been idle for T, not at the whole-request bound (10 T):
    // libcurl's reason tells which bound ended it, however loaded the machine.
    // The request must reach the DS for that: on a loaded machine the TLS
    // handshake may outlast the connect bound (also T); then it goes again.
    ds_.script({{"/v3_5/system/status", {{"hang", 30}}}});
    // The loop below runs at least once, as requests() was just found empty, so this holds a
    // result by the time it is dereferenced.
    std::optional<DsResult<DsStatus>> hung;
    for (int attempt = 0; attempt < 5 && ds_.requests().empty(); ++attempt)
        hung = run_awaitable(client()->check_status(settings_.api_url));
    ASSERT_FALSE(ds_.requests().empty()) << hung->error().text();
    ASSERT_FALSE(*hung);
    EXPECT_NE(hung->error().text().find("Operation too slow"), std::string::npos) << hung->error().text();

    // A connection closed without an answer must also end as an error.
    ds_.script({{"/v3_5/system/status", {{"close", true}}}});
    EXPECT_FALSE(run_awaitable(client()->check_status(settings_.api_url)));
}

TEST_P(DsTransport, ContextConfigCheckReplacesTheOriginsOnlyWhenVerified) {
    register_here();
    fs::copy_file(ds_.ds_public_key(), user_.path() / "vrkds.pub");
    // The origin set is reached through a free function and outlives the fixture. With one shared
    // origin, the second transport would find the first one's entry and fail the checks that it is
    // absent.
    const std::string origin = curl() ? "https://curl.example" : "https://http.example";
    const json config = {{"config", {{"cors", {origin}}, {"wildcardsAllowed", false}}}};
    // Reads the set afresh on each call, so it can be asked again after every answer.
    const auto has_origin = [&] {
        const auto set = vrk::commons::utils::cors_to_vec();
        return std::find(set.begin(), set.end(), origin) != set.end();
    };

    ds_.script({{"/v3_5/device/context-config/check", {{"vrk", config}, {"wrong_key", true}}}});
    auto forged = run_awaitable(client()->ds_sync_cors(settings_));
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().error, VRKError::DsCommunicationError);
    EXPECT_FALSE(has_origin());

    ds_.script({{"/v3_5/device/context-config/check", {{"body", "{}"}}}});
    // An empty object counts as success but changes nothing, unlike the answer signed with the
    // wrong key.
    EXPECT_TRUE(run_awaitable(client()->ds_sync_cors(settings_)));
    EXPECT_FALSE(has_origin());

    ds_.script({{"/v3_5/device/context-config/check", {{"vrk", config}}}});
    auto applied = run_awaitable(client()->ds_sync_cors(settings_));
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_TRUE(has_origin());
    const json sent = ds_.requests().back();
    EXPECT_TRUE(sent["verified"].get<bool>());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(sent["jws"]["claims"]["vrk"], (json{{"digest", "MD5"}, {"versionId", "3.7.9"}}));
}

// The generator names the runs Http and Curl instead of 0 and 1. gtest needs these names to be
// unique.
INSTANTIATE_TEST_SUITE_P(Transports, DsTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Curl") : std::string("Http"); });

}  // namespace
