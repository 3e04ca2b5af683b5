// The DS synchronisation flows against the DS stand-in: the start-up pass and
// its recovery, one use-case run, the registration and the full
// synchronisation with the steps that apply its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "ds/ds_bundle.hpp"
#include "ds/ds_standin.hpp"
#include "ds/ds_sync.hpp"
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
namespace settings = vrk::commons::utils;

constexpr const char* kSync = "/v3_5/device/synchronise/all";

template <class T>
T run(boost::asio::awaitable<T> task) {
    return vrk::test::run_awaitable(std::move(task));
}

boost::asio::awaitable<bool> done(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

std::vector<std::string> paths(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

bool allowed(const std::string& origin) {
    const auto set = settings::cors_to_vec();
    return std::find(set.begin(), set.end(), origin) != set.end();
}

class DsSync : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("VRK_DS_TIMEOUT", "2", 1); }
    void SetUp() override {
        ASSERT_TRUE(vrk::security::init_device_keys(user_.path()));
        ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1);
        fs::copy_file(ds_.ds_public_key(), user_.path() / "vrkds.pub");
        settings_.api_url = ds_.api_url();
        settings_.user_folder = user_.path();
        settings_.cycle = 60;
        settings_.api_key = "k";
        settings::append_to_cors_set({"https://before.example"});
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    void register_here() const {
        ds_.know_device(vrk::security::get_vrk_machine_id(), *vrk::security::get_device_x509_cert(user_.path()));
    }
    std::string file(const char* name) const { return vrk::test::read_text(user_.path() / name); }

    // The start-up pass to its end; the periodic task it spawns is dropped.
    void start_up_pass() {
        boost::asio::io_context io;
        bool finished = false;
        boost::asio::co_spawn(io, start_cron_ds(settings_, launcher_, user_.path()), [&](std::exception_ptr e) {
            finished = !e;
            io.stop();
        });
        io.run();
        ASSERT_TRUE(finished);
    }

    vrk::test::LogCapture log_{"vrk_api=debug"};
    vrk::test::DsStandIn ds_;
    vrk::test::TempDir user_;
    DsSettings settings_;
    LauncherState launcher_;
};

TEST_F(DsSync, RefusedAtStartUpTheDeviceTakesNewKeysAndRegisters) {
    ASSERT_TRUE(read_ds_sync_request_to_object(user_.path()));  // the pre-start check
    const std::string old_key = file("device.pub");
    ds_.script({{kSync, {{"vrk", {{"generalConfig", {{"syncIntervalSeconds", 3}}}}}}}});
    settings_.cycle = 7;
    start_up_pass();

    const auto sent = ds_.requests();
    EXPECT_EQ(paths(sent), (std::vector<std::string>{"GET /v3_5/system/status", "POST /v3_5/device/synchronise/all",
                                                     "GET /v3_5/tokens/registration",
                                                     "POST /v3_5/registration/device",
                                                     "POST /v3_5/device/synchronise/all"}));
    EXPECT_FALSE(sent.at(1)["verified"].get<bool>());
    EXPECT_TRUE(sent.at(4)["verified"].get<bool>());
    EXPECT_NE(file("device.pub"), old_key);
    const json registration = json::parse(sent.at(3)["body"].get<std::string>());
    EXPECT_EQ(registration["certificate"], file("device_x509_der.pub"));
    const auto record = nlohmann::ordered_json::parse(file("ds-txs.json"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "vrkVersion", "ctxUser", "certificate", "status", "deviceType"}));
    EXPECT_EQ(record["id"], vrk::security::get_vrk_machine_id());
    EXPECT_EQ(record["certificate"], file("device_x509_der.pub"));
    // The pass ends with ds.cycle, whatever the DS sent meanwhile.
    EXPECT_EQ(settings::get_ds_cycle_u64(), 7u);

    const std::string text = log_.text();
    const std::string token = vrk::test::header_of(sent.at(3), "Authorization").substr(7);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(text.find("apikey"), std::string::npos);
    for (const char* line : {"DS-Version:1.0", "...re-register to DS", "DS sync will happen every 7 seconds",
                             "...Device registered at the Distribution Service, with device id: registered"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(DsSync, ADsThatIsDownSlowOrTalksNonsenseChangesNothingAtStartUp) {
    register_here();
    run(done([this]() -> boost::asio::awaitable<void> {
        auto counted = update_counters(user_.path(), "agent", DsUseCase::READ, "beid", "https://o", "t");
        co_await std::move(counted);
    }()));
    const struct {
        const char* what;
        json script;
        bool sync_sent;
    } cases[] = {
        // Far past the idle bound (T = 2 s), which a loaded machine may reach late.
        {"status hangs", {{"/v3_5/system/status", {{"hang", 30}}}}, false},
        {"status is garbage", {{"/v3_5/system/status", {{"body", "<html>"}}}}, false},
        {"connection closed", {{kSync, {{"close", true}}}}, true},
        {"sync answer is garbage", {{kSync, {{"body", "{\"jws\":1}"}}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ds_.script(c.script);
        ds_.forget_requests();
        const std::string key = file("device.pub");
        const std::string record = file("ds-txs.json");
        start_up_pass();
        EXPECT_EQ(file("device.pub"), key);
        EXPECT_EQ(file("ds-txs.json"), record);
        const auto sent = paths(ds_.requests());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /v3_5/tokens/registration"), 0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /v3_5/device/synchronise/all"), c.sync_sent ? 1 : 0);
    }
    EXPECT_NE(log_.text().find("DS not available, will sync again in 60s"), std::string::npos);
}

TEST_F(DsSync, AnAnswerSignedWithAnotherKeyAppliesNothingAndKeepsTheKeys) {
    register_here();
    ASSERT_TRUE(read_ds_sync_request_to_object(user_.path()));
    const std::string key = file("device.pub");
    settings::set_ds_cycle_u64(60);
    const json payload = {{"corsConfig", {{"config", {{"cors", {"https://forged.example"}}, {"wildcardsAllowed", false}}}}},
                          {"generalConfig", {{"syncIntervalSeconds", 5}}}};
    ds_.script({{kSync, {{"vrk", payload}, {"wrong_key", true}}}});
    start_up_pass();
    EXPECT_EQ(file("device.pub"), key);
    EXPECT_TRUE(allowed("https://before.example"));
    EXPECT_FALSE(allowed("https://forged.example"));
    EXPECT_NE(log_.text().find("Failed to synchronize with the DS, VRK Error"), std::string::npos);
    EXPECT_EQ(paths(ds_.requests()).size(), 2u);
}

TEST_F(DsSync, AnUnusableLocalRecordStartsAnew) {
    register_here();
    vrk::test::write_text(user_.path() / "ds-txs.json", "not a record");
    const std::string key = file("device.pub");
    start_up_pass();
    EXPECT_NE(file("device.pub"), key);
    const auto sent = paths(ds_.requests());
    EXPECT_EQ(sent.front(), "GET /v3_5/system/status");
    EXPECT_EQ(sent.back(), "POST /v3_5/device/synchronise/all");
    EXPECT_TRUE(ds_.requests().back()["verified"].get<bool>());
    EXPECT_TRUE(read_ds_sync_request_to_object(user_.path()));
}

TEST_F(DsSync, TheAnswerIsAppliedOriginsFirstThenTheInterval) {
    register_here();
    // The installed bundle is recorded under the digest the DS announces below.
    ASSERT_TRUE(write_ds_ssl_hash_json_to_file(user_.path(), "abc"));
    const struct {
        const char* what;
        const char* payload;
        bool ok;
        std::vector<std::string> allowed, refused;
        std::uint64_t cycle;
        std::vector<const char*> logged;
    } cases[] = {
        {"empty", "{}", true, {"https://before.example"}, {}, 60,
         {"...could not parse CORS config from Distribution Service",
          "...could not parse SSL digest from Distribution Service",
          "...could not parse General Config response from Distribution Service"}},
        {"origins replaced, bare host doubled",
         R"({"corsConfig":{"config":{"cors":["https://ds.example","bare.example"],"wildcardsAllowed":true}},
             "generalConfig":{"syncIntervalSeconds":3600},"sslConfig":{"digest":"abc"}})",
         true, {"https://ds.example", "http://bare.example", "https://bare.example"}, {"https://before.example"}, 3600,
         {"CORS verified", "[DS] ==> [SSLDigestResponse]: SSLDigestResponse { digest: \"abc\", uri: None }",
          "DS cycle set[mutex]: 3600 seconds"}},
        {"config absent, general config empty", R"({"corsConfig":{},"generalConfig":{}})", true,
         {"https://before.example"}, {}, 60, {"[DS] ==> [GeneralConfigResponse]"}},
        {"no valid origin", R"({"corsConfig":{"config":{"cors":["no host here", "[::1"],"wildcardsAllowed":false}}})", true,
         {"https://before.example"}, {}, 60, {"CORS verified"}},
        {"an interval of zero is taken as one second", R"({"generalConfig":{"syncIntervalSeconds":0}})", true,
         {"https://before.example"}, {}, 1, {"DS cycle set[mutex]: 1 seconds"}},
        {"a version without all four flags fails the whole answer",
         R"({"latestVersion":{"recommended":true,"mandatory":true,"allowed":true},
             "corsConfig":{"config":{"cors":["https://x.example"],"wildcardsAllowed":false}},
             "generalConfig":{"syncIntervalSeconds":5}})",
         false, {"https://before.example"}, {"https://x.example"}, 60, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::append_to_cors_set({"https://before.example"});
        settings::set_ds_cycle_u64(60);
        ds_.script({{kSync, {{"vrk", json::parse(c.payload)}}}});
        const auto outcome = run(ds_sync_all_handler(resolve_client(settings_), settings_, launcher_));
        ASSERT_EQ(static_cast<bool>(outcome), c.ok);
        if (!c.ok) {
            EXPECT_EQ(outcome.error().error, VRKError::DsCommunicationError);
        }
        for (const auto& o : c.allowed) EXPECT_TRUE(allowed(o)) << o;
        for (const auto& o : c.refused) EXPECT_FALSE(allowed(o)) << o;
        EXPECT_EQ(settings::get_ds_cycle_u64(), c.cycle);
        const std::string text = log_.text();
        for (const char* line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(DsSync, ARegistrationThatFailsLeavesTheDeviceUnregistered) {
    const struct {
        const char* what;
        json script;
        const char* logged;
        bool register_sent;
    } cases[] = {
        {"no token", {{"/v3_5/tokens/registration", {{"body", "{\"success\":false}"}}}},
         "Could not contact the DS for a registration token: VRK Error", false},
        {"registration refused", {{"/v3_5/registration/device", {{"body", "{}"}}}},
         "Failed register device at the Distribution Service - continue preparing ds-txs.json (transaction file)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delete_ds_txs(user_.path());
        ds_.script(c.script);
        ds_.forget_requests();
        const auto outcome = run(execute_ds_use_cases(settings_, launcher_));
        EXPECT_TRUE(outcome);  // an unregistered device found the DS up
        EXPECT_FALSE(is_registered(user_.path()));
        const auto sent = paths(ds_.requests());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /v3_5/registration/device"), c.register_sent ? 1 : 0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST /v3_5/device/synchronise/all"), 0);
        const std::string text = log_.text();
        EXPECT_NE(text.find(c.logged), std::string::npos);
        EXPECT_NE(text.find("...get DS registration token"), std::string::npos);
        EXPECT_EQ(text.find("...Device registered at the Distribution Service"), std::string::npos);
    }

    // The DS down: the run fails and names ds.cycle.
    settings_.api_url = "https://127.0.0.1:1/v3_5";
    const auto down = run(execute_ds_use_cases(settings_, launcher_));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, DsFailureKind::unavailable);
    EXPECT_NE(log_.text().find("DS not available for a device not registered yet, will register again in 60s"),
              std::string::npos);
}

TEST_F(DsSync, RegisterAfterRotateStartsAFreshRecordUnderTheNewKey) {
    register_here();
    ASSERT_TRUE(read_ds_sync_request_to_object(user_.path()));
    run(done([this]() -> boost::asio::awaitable<void> {
        auto counted = update_counters(user_.path(), "agent", DsUseCase::SIGN, "beid", "https://o", "t");
        co_await std::move(counted);
    }()));
    ASSERT_TRUE(vrk::security::rotate_device_cert(user_.path()));
    run(done(register_after_rotate(resolve_client(settings_), launcher_, settings_)));
    const auto sent = ds_.requests();
    EXPECT_EQ(paths(sent), (std::vector<std::string>{"GET /v3_5/tokens/registration", "POST /v3_5/registration/device",
                                                     "POST /v3_5/device/synchronise/all"}));
    EXPECT_EQ(json::parse(sent.at(1)["body"].get<std::string>())["certificate"], file("device_x509_der.pub"));
    EXPECT_TRUE(sent.at(2)["verified"].get<bool>());
    EXPECT_FALSE(json::parse(sent.at(2)["body"].get<std::string>()).contains("transactions"));
    EXPECT_FALSE(sent.at(2)["jws"]["claims"]["vrk"].contains("transactions"));
}

}  // namespace
