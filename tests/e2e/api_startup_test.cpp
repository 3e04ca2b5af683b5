// The real vrk-api started on loopback in a temporary user folder, with the
// card-access simulator as its card-access service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::wait_until;

class ApiStartup : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.scenario = {{"readers", json::array()}}}); }
};

TEST_F(ApiStartup, ServesTheDeviceKeySignedWithTheSimulatorAsCardAccessService) {
    const int port = api().port();
    EXPECT_GE(port, 55000);
    EXPECT_NE(output().find("Started vrk-api in folder: "), std::string::npos) << output();

    ASSERT_TRUE(wait_until([&] { return sim_record().is_object(); }));
    const auto record = sim_record();
    const auto argv = record["argv"];
    ASSERT_TRUE(argv.is_array() && argv.size() == 4) << record.dump();
    EXPECT_EQ(argv[1], "grpc.server_address=localhost");
    EXPECT_TRUE(argv[2].get<std::string>().rfind("grpc.port=", 0) == 0);
    EXPECT_EQ(argv[3], "grpc.log.file.path=.");
    EXPECT_EQ(record["cwd"], api().folder().string());

    const auto answer = get("/device-key", {.marker = false});
    ASSERT_EQ(answer.status, 200);
    const std::string pub = api().device_public_key();
    EXPECT_EQ(data_of(answer), pub);  // the signature verified over the data's own text
    const auto body = json::parse(answer.body);
    const auto key = vrk::test::key_from_public_b64(pub);
    EXPECT_TRUE(vrk::test::openssl_verifies(key, "\"" + pub + "\"", body["signature"].get<std::string>()));
}

TEST_F(ApiStartup, RotationReplacesTheKeysAndTheNextAnswerVerifiesWithTheNewOne) {
    ASSERT_EQ(get("/device-key", {.marker = false}).status, 200);
    const std::string old_pub = api().device_public_key();

    EXPECT_EQ(get("/device-key-rotate", {.marker = false}).status, 404) << "the marker is required";
    const auto rotated = get("/device-key-rotate");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string new_pub = api().device_public_key();
    EXPECT_NE(new_pub, old_pub);
    EXPECT_EQ(data_of(rotated), true) << "signed with the new key";

    const auto next = get("/device-key", {.marker = false});
    EXPECT_EQ(data_of(next), new_pub);
    EXPECT_TRUE(vrk::test::openssl_verifies(vrk::test::key_from_public_b64(new_pub), "\"" + new_pub + "\"",
                                            json::parse(next.body)["signature"].get<std::string>()));
}

// A start of its own: the simulator of the suite's instance stays alive.
TEST_F(ApiStartup, AKilledSimulatorIsRestartedAndReaped) {
    ApiInstance api({.scenario = {{"readers", json::array()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    ASSERT_TRUE(wait_until([&] { return api.sim_record().contains("pid"); }));
    const int first = api.sim_record()["pid"].get<int>();
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        const auto r = api.sim_record();
        return r.contains("pid") && r["pid"].get<int>() != first && r.value("listening", false);
    })) << api.sim_record().dump();
    EXPECT_TRUE(wait_until([&] { return api.process().zombie_children() == 0; }, 5s));
}

TEST_F(ApiStartup, FatalConditionsEndWithTheirMessages) {
    const struct {
        std::vector<std::string> extra;
        bool tls;
        const char* message;
    } cases[] = {
        {{}, false, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--http"}, false, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--payload.size", "50001"}, true,
         "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)"},
        {{"--payload.size", "50001"}, false,
         "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)"},
        {{"--ds.reg", "true"}, true, "ds.server_address is required when ds.reg option is enabled"},
        {{"--ds.reg", "true"}, false, "ds.server_address is required when ds.reg option is enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.tls ? " (TLS pair present)" : " (no TLS pair)"));
        ApiInstance api({.scenario = {{"readers", json::array()}}, .args = c.extra, .tls = c.tls, .wait = false});
        EXPECT_NE(api.process().wait_exit(), 0);
        EXPECT_TRUE(wait_until([&] { return api.output().find(c.message) != std::string::npos; }, 5s))
            << api.output();
    }
}

}  // namespace
