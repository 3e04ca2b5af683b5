// The DS synchronisation of a running vrk-api against the DS stand-in: the
// start-up pass of a fresh folder, the periodic runs and the interval the DS
// sends, the counters a run carries, a forged answer, a restart with a hung
// DS, and the registration after a key rotation.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ds/ds_standin.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::DsStandIn;
using vrk::test::read_text;
using vrk::test::wait_until;

constexpr const char* kSync = "/v3_5/device/synchronise/all";
constexpr const char* kBeforeB64 = "aHR0cHM6Ly9iZWZvcmUuZXhhbXBsZQ==";  // https://before.example

const json kAnswer = {
    {"corsConfig", {{"config", {{"cors", {"https://ds.example", "bare.example"}}, {"wildcardsAllowed", false}}}}},
    {"generalConfig", {{"syncIntervalSeconds", 3}}}};

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The claims of a request's device JWS with their members in the order sent.
ordered_json claims_in_order(const json& request) {
    const std::string jws = json::parse(request["body"].get<std::string>())["jws"];
    const auto first = jws.find('.');
    const auto second = jws.find('.', first + 1);
    return ordered_json::parse(*vrk::base64::decode_url(jws.substr(first + 1, second - first - 1)));
}

std::vector<json> with_path(const std::vector<json>& requests, const std::string& path) {
    std::vector<json> out;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(out),
                 [&](const json& r) { return r["path"] == path; });
    return out;
}

ApiOptions online(const DsStandIn& ds, std::vector<std::string> more = {}) {
    ApiOptions options;
    options.log = "vrk_api_main=debug,vrk_api=debug";
    options.args = {"--ds.server_address", ds.address(), "--ds.cycle", "1", "--ds.reg", "true", "--ds.api.key", "k",
                    "--cors", kBeforeB64};
    options.args.insert(options.args.end(), more.begin(), more.end());
    options.env = {{"SSL_CERT_FILE", ds.ca().string()}};
    options.files = {{"vrkds.pub", read_text(ds.ds_public_key())}};
    return options;
}

long origin_status(ApiInstance& api, const std::string& origin) {
    return api.get("/alive/ds", {.marker = false, .headers = {{"Origin", origin}}}).status;
}

TEST(DsSync, AFreshDeviceRegistersTakesTheOriginsAndTheInterval) {
    DsStandIn ds;
    ds.script({{kSync, {{"vrk", kAnswer}}}});
    ApiInstance api(online(ds));
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path folder = api.folder();

    // Start-up: status, refused sync, token, registration, verified sync,
    // then the ping before vrk-api listens. The periodic task starts with the
    // verified sync, so on a slow machine its first run may reach the DS
    // before the ping does: only its status and sync requests may come between.
    const auto sent = ds.requests();
    ASSERT_GE(sent.size(), 6u) << api.output();
    const auto line_of = [](const json& r) { return r["method"].get<std::string>() + " " + r["path"].get<std::string>(); };
    const std::vector<std::string> expected = {"GET /v3_5/system/status", "POST /v3_5/device/synchronise/all",
                                               "GET /v3_5/tokens/registration", "POST /v3_5/registration/device",
                                               "POST /v3_5/device/synchronise/all"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(line_of(sent[i]), expected[i]);
    const auto ping = std::find_if(sent.begin() + 5, sent.end(), [](const json& r) { return r["path"] == "/v3_5/agents/ping"; });
    ASSERT_NE(ping, sent.end()) << "the ping is sent before vrk-api listens";
    for (auto between = sent.begin() + 5; between != ping; ++between)
        EXPECT_TRUE(line_of(*between) == "GET /v3_5/system/status" || line_of(*between) == expected[4]) << line_of(*between);
    for (const char* name : {"User-Agent", "apikey", "Content-Type"})
        EXPECT_FALSE(vrk::test::has_header(sent[0], name)) << name;
    EXPECT_FALSE(sent[1]["verified"].get<bool>());
    const std::string agent = vrk::test::header_of(sent[2], "User-Agent");
    ASSERT_TRUE(std::regex_match(agent, std::regex(R"(vrk-api/3\.7\.9 \([0-9a-f]{64}\))"))) << agent;
    const std::string id = agent.substr(15, 64);
    EXPECT_EQ(vrk::test::header_of(sent[2], "apikey"), "k");
    const std::string authorization = vrk::test::header_of(sent[3], "Authorization");
    ASSERT_EQ(authorization.rfind("Bearer ", 0), 0u) << authorization;
    const std::string token = authorization.substr(7);
    const std::string certificate = read_text(folder / "device_x509_der.pub");
    EXPECT_EQ(sent[3]["body"], R"({"id":")" + id + R"(","certificate":")" + certificate +
                                   R"(","status":"ACTIVE","deviceType":"DEVICE","vrkVersion":"3.7.9"})");
    EXPECT_TRUE(sent[4]["verified"].get<bool>());
    const ordered_json vrk = claims_in_order(sent[4])["vrk"];
    EXPECT_EQ(keys_of(vrk), (std::vector<std::string>{"id", "vrkVersion", "ctxUser", "certificate", "status",
                                                      "deviceType"}));
    EXPECT_EQ(vrk["id"], id);
    EXPECT_EQ(vrk["certificate"], certificate);

    const ordered_json record = ordered_json::parse(read_text(folder / "ds-txs.json"));
    EXPECT_EQ(record, vrk);

    const std::string out = api.output();
    EXPECT_NE(out.find("DS-Version:1.0"), std::string::npos);
    EXPECT_EQ(count_of(out, "Failed to synchronize with the DS, VRK Error"), 2u) << out;
    EXPECT_NE(out.find("...re-register to DS"), std::string::npos);
    EXPECT_NE(out.find("...Device registered at the Distribution Service, with device id: registered"),
              std::string::npos);
    EXPECT_NE(out.find("DS sync will happen every 1 seconds"), std::string::npos);
    EXPECT_NE(out.find("DS sync wait_time init 1 seconds"), std::string::npos);
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(out.find("apikey"), std::string::npos);

    for (const char* origin : {"https://ds.example", "http://bare.example", "https://bare.example"})
        EXPECT_EQ(origin_status(api, origin), 200) << origin;
    const auto refused = api.get("/alive/ds", {.marker = false, .headers = {{"Origin", "https://before.example"}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("Origin is not allowed to make this request"), std::string::npos);

    // The periodic runs: 1 s after the pass (which the verified sync ends),
    // then the DS's 3 s with a new random start (0 to 2 s) counted from the
    // end of that run. A loaded machine may start a run late, never early:
    // the bounds below allow a second of lateness a run.
    ASSERT_TRUE(wait_until([&] { return with_path(ds.requests(), "/v3_5/system/status").size() >= 5; }, 30s))
        << api.output();
    const auto statuses = with_path(ds.requests(), "/v3_5/system/status");
    const double pass_at = sent[4]["time"];
    const auto at = [&](std::size_t i) { return statuses.at(i)["time"].get<double>(); };
    EXPECT_GE(at(1) - pass_at, 0.95);
    EXPECT_LE(at(1) - pass_at, 2.5);
    EXPECT_GE(at(2) - at(1), 2.8);
    EXPECT_LE(at(2) - at(1), 7.0);
    EXPECT_GE(at(3) - at(2), 2.0);
    EXPECT_LE(at(3) - at(2), 4.0);
    EXPECT_GE(at(4) - at(3), 2.0);
    EXPECT_LE(at(4) - at(3), 4.0);
    EXPECT_NEAR(at(4) - at(2), 6.0, 1.0) << "two periods of 3 s";
    EXPECT_NE(api.output().find("DS sync wait_time init 3 seconds"), std::string::npos);

    // Counters, user agents, a flag and an unknown member reach the next sync as the record has them.
    // Written whole just after a run has written its own record, so that no
    // run of vrk-api meets it half done or writes over it.
    constexpr const char* kRecorded = "Transactions have been sent and locally updated";
    const std::size_t recorded = count_of(api.output(), kRecorded);
    ASSERT_TRUE(wait_until([&] { return count_of(api.output(), kRecorded) > recorded; }, 10s)) << api.output();
    ordered_json stored = ordered_json::parse(read_text(folder / "ds-txs.json"));
    stored["userAgents"] = {"agent-a", "agent-b"};
    stored["transactions"] = {{{"label", "https://o.example"}, {"counter", 2}, {"module", "beid"},
                               {"useCase", "READ"}, {"txDate", "2026-12-17"}, {"tag", "_untagged_"}}};
    stored["dnsRebindIssue"] = false;
    stored["note"] = "kept out";
    stored["certificate"] = "an old certificate";
    ds.forget_requests();
    vrk::test::write_text(folder / "ds-txs.json.new", stored.dump());
    fs::rename(folder / "ds-txs.json.new", folder / "ds-txs.json");
    ASSERT_TRUE(wait_until([&] { return !with_path(ds.requests(), kSync).empty(); }, 15s));
    const ordered_json carried = claims_in_order(with_path(ds.requests(), kSync).front())["vrk"];
    EXPECT_EQ(keys_of(carried), (std::vector<std::string>{"id", "vrkVersion", "ctxUser", "certificate", "status",
                                                          "deviceType", "userAgents", "transactions",
                                                          "dnsRebindIssue"}));
    EXPECT_EQ(carried["certificate"], certificate);
    EXPECT_EQ(carried["transactions"], stored["transactions"]);
    ASSERT_TRUE(wait_until([&] {
        const ordered_json after = ordered_json::parse(read_text(folder / "ds-txs.json"), nullptr, false);
        return !after.is_discarded() && !after.contains("transactions");
    }, 10s));
    const ordered_json after = ordered_json::parse(read_text(folder / "ds-txs.json"));
    EXPECT_EQ(keys_of(after), (std::vector<std::string>{"id", "vrkVersion", "ctxUser", "certificate", "status",
                                                        "deviceType", "dnsRebindIssue"}));
    EXPECT_EQ(after["dnsRebindIssue"], false);
    EXPECT_EQ(after["certificate"], certificate);

    // An answer signed with another key: nothing applied, the keys stay.
    const std::string key = read_text(folder / "device.pub");
    const json forged = {{"corsConfig", {{"config", {{"cors", {"https://forged.example"}}, {"wildcardsAllowed", false}}}}}};
    ds.script({{kSync, {{"vrk", forged}, {"wrong_key", true}}}});
    const std::size_t failures = count_of(api.output(), "Failed to synchronize with the DS, VRK Error");
    ASSERT_TRUE(wait_until([&] {
        return count_of(api.output(), "Failed to synchronize with the DS, VRK Error") > failures;
    }, 15s)) << api.output();
    EXPECT_EQ(origin_status(api, "https://forged.example"), 400);
    EXPECT_EQ(origin_status(api, "https://ds.example"), 200);
    EXPECT_EQ(read_text(folder / "device.pub"), key);
}

// The simulator's pid once it listens.
int serving_simulator(ApiInstance& api, int other_than = 0) {
    int pid = 0;
    wait_until([&] {
        const auto r = api.sim_record();
        if (!r.is_object() || !r.value("listening", false) || !r.contains("pid")) return false;
        pid = r["pid"].get<int>();
        return pid != other_than;
    }, 10s);
    return pid == other_than ? 0 : pid;
}

TEST(DsSync, ARestartWithAHungDsKeepsTheDeviceAndServesAfterTheTimeLimit) {
    std::map<std::string, std::string> state;
    DsStandIn ds;
    {
        ApiInstance first(online(ds));
        ASSERT_GT(first.port(), 0) << first.output();
        for (const char* name : {"device.pub", "device.priv", "device_der.pub", "device_der.priv",
                                 "device_x509_der.pub", "ds-txs.json", "vrkds.pub"})
            state[name] = read_text(first.folder() / name);
    }
    ds.script({{"/v3_5/system/status", {{"hang", 30}}}});
    ds.forget_requests();
    ApiOptions options = online(ds);
    options.env["VRK_DS_TIMEOUT"] = "2";
    options.files = state;
    options.wait = false;
    const auto started = std::chrono::steady_clock::now();
    ApiInstance api(options);
    // The card-access service dies while start-up waits for the DS; the main loop replaces it.
    const int simulator = serving_simulator(api);
    ASSERT_NE(simulator, 0);
    ASSERT_EQ(::kill(simulator, SIGKILL), 0);
    ASSERT_GT(api.port(), 0) << api.output();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The hung status costs its 2 s limit, not the 30 s the DS hangs (the
    // rest of start-up may take seconds on a loaded machine).
    EXPECT_GE(took, 1.8);
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(api.get("/alive/ds", {.marker = false}).status, 200);
    EXPECT_NE(api.output().find("DS not available, will sync again in 1s"), std::string::npos) << api.output();
    EXPECT_EQ(read_text(api.folder() / "device.pub"), state["device.pub"]);
    EXPECT_EQ(read_text(api.folder() / "ds-txs.json"), state["ds-txs.json"]);
    EXPECT_TRUE(with_path(ds.requests(), "/v3_5/tokens/registration").empty());
    EXPECT_NE(serving_simulator(api, simulator), 0) << api.output();
}

TEST(DsSync, AnIntervalOfZeroSecondsStopsStartUp) {
    DsStandIn ds;
    ApiOptions options = online(ds);
    options.args[3] = "0";  // --ds.cycle 0
    options.wait = false;
    ApiInstance api(options);
    EXPECT_NE(api.process().wait_exit(), 0);
    EXPECT_TRUE(wait_until([&] { return api.output().find("ds.cycle must be at least 1 second") != std::string::npos; },
                           5s)) << api.output();
    EXPECT_TRUE(ds.requests().empty());
}

TEST(DsSync, AKeyRotationRegistersTheNewKey) {
    std::optional<DsStandIn> ds(std::in_place);
    ds->script({{kSync, {{"vrk", kAnswer}}}});
    ApiInstance api(online(*ds));
    ASSERT_GT(api.port(), 0) << api.output();
    const std::string old_key = read_text(api.folder() / "device.pub");
    ds->forget_requests();

    const auto rotated = api.get("/device-key-rotate");
    EXPECT_EQ(api.data_of(rotated), true);  // verified with the new device.pub
    EXPECT_NE(read_text(api.folder() / "device.pub"), old_key);
    // Token, registration of the new certificate, then a verified sync (a
    // periodic run may pass its status request in between).
    const auto sent = ds->requests();
    const std::string certificate = read_text(api.folder() / "device_x509_der.pub");
    const auto registration = std::find_if(sent.begin(), sent.end(), [&](const json& r) {
        return r["path"] == "/v3_5/registration/device" &&
               json::parse(r["body"].get<std::string>())["certificate"] == certificate;
    });
    ASSERT_NE(registration, sent.end()) << api.output();
    EXPECT_TRUE(std::any_of(sent.begin(), registration,
                            [](const json& r) { return r["path"] == "/v3_5/tokens/registration"; }));
    EXPECT_TRUE(std::any_of(registration, sent.end(),
                            [](const json& r) { return r["path"] == kSync && r["verified"].get<bool>(); }));

    // The DS gone: the answer does not wait out a DS time limit (30 s; a new
    // key pair alone may take seconds on a loaded machine), the device is left
    // unregistered.
    ds.reset();
    const auto start = std::chrono::steady_clock::now();
    const auto alone = api.get("/device-key-rotate");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(api.data_of(alone), true);
    EXPECT_FALSE(fs::exists(api.folder() / "ds-txs.json"));
}

}  // namespace
