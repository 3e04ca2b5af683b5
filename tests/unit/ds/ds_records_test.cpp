// The DS answer records, the device-side request records and their strict
// reading rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/agent.hpp"
#include "commons/info.hpp"
#include "ds/ds_records.hpp"

namespace {

using namespace vrk::ds;
using vrk::json::to_string;

TEST(DsRecords, TextEnvelopeIsJudgedByDataAlone) {
    const struct {
        const char* body;
        std::optional<bool> success;
        std::optional<std::string> data;
    } cases[] = {
        {R"({"success":false,"data":"t"})", false, "t"},
        {R"({"success":true})", true, std::nullopt},
        {R"({"data":null,"success":null})", std::nullopt, std::nullopt},
        {"{}\n", std::nullopt, std::nullopt},
        {R"( {"Data":"x","extra":{"a":[1,{"b":null}]},"data":"a\nb"} )", std::nullopt, "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_ds_text_response(c.body);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->success, c.success);
        EXPECT_EQ(read->data, c.data);
    }
}

TEST(DsRecords, StatusEnvelope) {
    const auto read = read_ds_status_response(R"({"data":{"uptime":"2","version":"1","x":1}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->data, (DsStatus{"1", "2"}));
    EXPECT_EQ(describe(*read->data), R"(DsStatus { version: "1", uptime: "2" })");

    const char* refused[] = {
        R"({"data":{"version":"1"}})",               // uptime missing
        R"({"data":{"version":"1","uptime":null}})",  // null where required
        R"({"data":{"version":"1","uptime":2}})",     // wrong type
        R"({"data":"text"})",
        R"({"data":{"version":"1","uptime":"2","uptime":"2"}})",
        R"({"success":"yes","data":{"version":"1","uptime":"2"}})",
    };
    for (const char* body : refused) EXPECT_FALSE(read_ds_status_response(body)) << body;
}

TEST(DsRecords, EveryReaderRefusesBrokenText) {
    const char* refused[] = {
        "",
        "<html>404</html>",
        "\xEF\xBB\xBF{}",
        "{} {}",
        "{}x",
        R"({"jws":"a","jws":"b"})",
        R"({"x":1,"x":2})",  // twice even where skipped
        "[]",
        "\"text\"",
        "{\"jws\":\"\xC3\x28\"}",  // not UTF-8
    };
    for (const char* body : refused) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(read_ds_text_response(body));
        EXPECT_FALSE(read_ds_status_response(body));
        EXPECT_FALSE(read_ds_jws_response(body));
    }
    // A failure never repeats the answer's text (it may carry a token).
    const auto failed = read_ds_jws_response(R"({"jws":"SECRETTOKEN" "x"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().find("SECRET"), std::string::npos) << failed.error();
}

TEST(DsRecords, JwsCarrier) {
    EXPECT_EQ(to_string(DsJwsResponse{"a.b.c"}), R"({"jws":"a.b.c"})");
    EXPECT_EQ(to_string(DsJwsResponse{}), "{}");
    const char* absent[] = {"{}", R"({"jws":null})", R"({"JWS":"x"})"};
    for (const char* body : absent) {
        const auto read = read_ds_jws_response(body);
        ASSERT_TRUE(read) << body;
        EXPECT_FALSE(read->jws) << body;
    }
    EXPECT_FALSE(read_ds_jws_response(R"({"jws":1})"));
    EXPECT_EQ(describe(DsJwsResponse{"secret.token.here"}), "DsJwsResponse { jws: Some(<17 bytes>) }");
}

TEST(DsRecords, LogsStatusNeedsEveryMember) {
    const std::string whole =
        R"({"name":"n","version":"v","systemTime":"s","upTime":"","hostName":"h","buildTime":"b"})";
    const auto read = read_ds_logs_status(whole);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (DsLogsStatus{"n", "v", "s", "", "h", "b"}));
    EXPECT_FALSE(read_ds_logs_status(R"({"name":"n","version":"v","systemTime":"s","uptime":"u","hostName":"h","buildTime":"b"})"));
}

TEST(DsRecords, WrittenRequestRecords) {
    const DsRegistrationRequest registration = new_registration_request("CERT");
    ASSERT_TRUE(registration.id);
    EXPECT_EQ(to_string(registration), R"({"id":")" + *registration.id +
                                           R"(","certificate":"CERT","status":"ACTIVE","deviceType":"DEVICE","vrkVersion":"3.7.9"})");
    EXPECT_EQ(to_string(ContextConfigCheckRequest{}), "{}");
    EXPECT_EQ(to_string(ContextConfigCheckRequest{"d", "v"}), R"({"digest":"d","versionId":"v"})");
    EXPECT_EQ(to_string(ContextConfigCheckRequest{std::nullopt, "v"}), R"({"versionId":"v"})");
}

TEST(DsRecords, StateFileRecords) {
    const auto user = read_ds_proxy_user(R"({"version":"g","password":"cHc=","username":"u","x":null})");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, (DsProxyUser{"u", "cHc=", "g"}));
    EXPECT_EQ(to_string(*user), R"({"username":"u","password":"cHc=","version":"g"})");
    EXPECT_EQ(describe(DsProxyUser{"alice", "cHc=", "g"}).find("alice"), std::string::npos);
    EXPECT_EQ(describe(DsProxyUser{"alice", "cHc=", "g"}).find("cHc="), std::string::npos);
    EXPECT_FALSE(read_ds_proxy_user(R"({"username":"u","password":"p"})"));
    EXPECT_FALSE(read_ds_proxy_user(R"({"username":"u","password":null,"version":"g"})"));

    const auto digest = read_ssl_digest(R"({"digest":"ab"})");
    ASSERT_TRUE(digest);
    EXPECT_EQ(to_string(*digest), R"({"digest":"ab"})");
    EXPECT_FALSE(read_ssl_digest(R"({"Digest":"ab"})"));
    EXPECT_FALSE(read_ssl_digest(R"({"digest":["ab"]})"));
}

TEST(DsRecords, ContextConfigPayload) {
    const auto full = ContextConfigResponse::from_json(
        R"({"id":"1","type":"CORS","config":{"cors":["https://a"],"wildcardsAllowed":true},"x":[]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->req_type, "CORS");
    EXPECT_EQ(full->config, (ContextConfig{{"https://a"}, true}));
    EXPECT_TRUE(ContextConfigResponse::from_json("{}"));
    EXPECT_FALSE(ContextConfigResponse::from_json("{}")->config);
    const char* refused[] = {
        R"({"config":{"cors":["https://a"]}})",
        R"({"config":{"wildcardsAllowed":false}})",
        R"({"config":{"cors":null,"wildcardsAllowed":false}})",
        R"({"config":{"cors":[1],"wildcardsAllowed":false}})",
        R"({"id":1})",
    };
    for (const char* text : refused) EXPECT_FALSE(ContextConfigResponse::from_json(text)) << text;
}

TEST(DsRecords, SyncAllPayload) {
    const auto empty = DsSyncAllResponse::from_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, DsSyncAllResponse{});

    const auto full = DsSyncAllResponse::from_json(
        R"({"latestVersion":{"recommended":true,"mandatory":false,"allowed":true,"visible":false,"id":"v",
             "uris":[{"os":"linux","uri":"https://u"}]},
            "corsConfig":{"config":{"cors":["https://a"],"wildcardsAllowed":true}},
            "sslConfig":{"digest":"d","uri":"https://b"},"generalConfig":{"syncIntervalSeconds":3600},"extra":1})");
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->latest_version && full->latest_version->uris);
    EXPECT_EQ(full->latest_version->uris->at(0), (VersionUri{"linux", "https://u"}));
    EXPECT_EQ(full->cors_config->config->cors, std::vector<std::string>{"https://a"});
    EXPECT_EQ(full->ssl_config, (SSLDigestResponse{"d", "https://b"}));
    EXPECT_EQ(full->general_config->sync_interval_seconds, 3600u);

    const struct {
        const char* text;
        bool reads;
        std::optional<std::uint64_t> interval;
    } cases[] = {
        {R"({"generalConfig":{"syncIntervalSeconds":0}})", true, 0},
        {R"({"generalConfig":{"syncIntervalSeconds":null}})", true, std::nullopt},
        {R"({"generalConfig":{}})", true, std::nullopt},
        {R"({"generalConfig":{"syncIntervalSeconds":"60"}})", false, std::nullopt},
        {R"({"generalConfig":{"syncIntervalSeconds":-1}})", false, std::nullopt},
        {R"({"generalConfig":{"syncIntervalSeconds":1.5}})", false, std::nullopt},
        {R"({"latestVersion":{"recommended":true,"mandatory":true,"allowed":true},
             "generalConfig":{"syncIntervalSeconds":5}})", false, std::nullopt},
        {R"({"latestVersion":{"recommended":true,"mandatory":true,"allowed":true,"visible":true,"uris":[]}})", true,
         std::nullopt},
        {R"({"latestVersion":{"recommended":true,"mandatory":true,"allowed":true,"visible":true,
             "uris":[{"os":"linux"}]}})", false, std::nullopt},
        {R"({"corsConfig":{"config":{"cors":["https://a"]}}})", false, std::nullopt},
        {R"({"sslConfig":{"digest":"a","digest":"b"}})", false, std::nullopt},
        {R"([])", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = DsSyncAllResponse::from_json(c.text);
        ASSERT_EQ(read.has_value(), c.reads);
        if (read && read->general_config) {
            EXPECT_EQ(read->general_config->sync_interval_seconds, c.interval);
        }
    }
}

TEST(AgentValue, BuiltFromTheAgentRecord) {
    const vrk::commons::utils::AgentInfo info{"user", "127.0.0.1", "12345", "42", "127.0.0.2", "56000", "43"};
    const auto value = vrk::commons::to_agent_value(info, std::nullopt, "My-PC", "2026-12-17T03:00:00.000000001Z");
    EXPECT_EQ(to_string(value),
              R"({"username":"user","hostname":"my-pc","apiIp":"127.0.0.1","apiPort":"12345","apiPid":"42",)"
              R"("sandboxIp":"127.0.0.2","sandboxPort":"56000","sandboxPid":"43",)"
              R"("apiLastUsed":"2026-12-17T03:00:00.000000001Z","validityInDays":"365","connectionState":"ONLINE"})");

    const auto with_token = vrk::commons::to_agent_value(info, "consent-secret", "PC", "t");
    EXPECT_TRUE(to_string(with_token).ends_with(R"("connectionState":"ONLINE","consentToken":"consent-secret"})"));
    const std::string debug = describe(with_token);
    EXPECT_EQ(debug.find("consent-secret"), std::string::npos) << debug;
    EXPECT_NE(debug.find("consent_token: Some(<hidden>)"), std::string::npos) << debug;
}

TEST(DsDeviceType, AbsentIsWrittenAsNull) {
    EXPECT_EQ(to_string(vrk::commons::InfoService{}), R"({"deviceType":null})");
    vrk::commons::InfoService proxy;
    proxy.device_type = vrk::commons::DsDeviceType::PROXY;
    EXPECT_EQ(to_string(proxy), R"({"deviceType":"PROXY"})");
}

}  // namespace
