// The real vrk-api started on loopback in a temporary user folder, with the
// card-access simulator as its card-access service.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "support/api_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vrk::test::ApiProcess;
using vrk::test::api_detail::eventually;

class ApiStartup : public testing::Test {
protected:
    void SetUp() override {
        const auto made = vrk::test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                                 "-keyout '" + (dir_ / "vrk.pem").string() + "' -out '" +
                                                 (dir_ / "vrk.cer").string() + "'");
        ASSERT_EQ(made.status, 0) << made.output;
        vrk::test::write_text(dir_ / "scenario.json", R"({"readers":[]})");
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"-U", dir_.path().string(), "--standalone", "--log", "vrk_api_main=info",
                                      "-r", fs::path(VRK_SANDBOX_SIM_BIN).parent_path().string()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    vrk::test::TempDir dir_;
};

TEST_F(ApiStartup, ServesTheDeviceKeySignedWithTheSimulatorAsCardAccessService) {
    ApiProcess api(dir_.path(), args());
    const int port = api.port();
    ASSERT_NE(port, 0) << api.output();
    EXPECT_GE(port, 55000);
    EXPECT_NE(api.output().find("Started vrk-api in folder: "), std::string::npos);

    ASSERT_TRUE(eventually([&] { return api.record().is_object(); }));
    const auto record = api.record();
    const auto argv = record["argv"];
    ASSERT_TRUE(argv.is_array() && argv.size() == 4) << record.dump();
    EXPECT_EQ(argv[1], "grpc.server_address=localhost");
    EXPECT_TRUE(argv[2].get<std::string>().rfind("grpc.port=", 0) == 0);
    EXPECT_EQ(argv[3], "grpc.log.file.path=.");
    EXPECT_EQ(record["cwd"], dir_.path().string());

    const auto answer = vrk::test::http_request("GET", "https://localhost:" + std::to_string(port) + "/device-key");
    ASSERT_EQ(answer.status, 200);
    const auto body = nlohmann::json::parse(answer.body);
    const std::string pub = vrk::test::read_text(dir_ / "device.pub");
    EXPECT_EQ(body["data"], pub);
    const auto key = vrk::test::key_from_public_b64(pub);
    EXPECT_TRUE(vrk::test::openssl_verifies(key, "\"" + pub + "\"", body["signature"].get<std::string>()));
}

TEST_F(ApiStartup, RotationReplacesTheKeysAndTheNextAnswerVerifiesWithTheNewOne) {
    ApiProcess api(dir_.path(), args());
    const int port = api.port();
    ASSERT_NE(port, 0) << api.output();
    const std::string base = "https://localhost:" + std::to_string(port);
    ASSERT_EQ(vrk::test::http_request("GET", base + "/device-key").status, 200);
    const std::string old_pub = vrk::test::read_text(dir_ / "device.pub");

    EXPECT_EQ(vrk::test::http_request("GET", base + "/device-key-rotate").status, 404) << "the marker is required";
    const auto rotated =
        vrk::test::http_request("GET", base + "/device-key-rotate", {{"X-CSRF-Token", "vrk-web-client"}});
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string new_pub = vrk::test::read_text(dir_ / "device.pub");
    EXPECT_NE(new_pub, old_pub);

    const auto next = nlohmann::json::parse(vrk::test::http_request("GET", base + "/device-key").body);
    EXPECT_EQ(next["data"], new_pub);
    EXPECT_TRUE(vrk::test::openssl_verifies(vrk::test::key_from_public_b64(new_pub), "\"" + new_pub + "\"",
                                            next["signature"].get<std::string>()));
}

TEST_F(ApiStartup, AKilledSimulatorIsRestartedAndReaped) {
    ApiProcess api(dir_.path(), args());
    ASSERT_NE(api.port(), 0) << api.output();
    ASSERT_TRUE(eventually([&] { return api.record().contains("pid"); }));
    const int first = api.record()["pid"].get<int>();
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] {
        const auto r = api.record();
        return r.contains("pid") && r["pid"].get<int>() != first && r.value("listening", false);
    })) << api.record().dump();
    EXPECT_TRUE(eventually([&] { return api.zombie_children() == 0; }, 5s));
}

TEST_F(ApiStartup, FatalConditionsEndWithTheirMessages) {
    const struct {
        std::vector<std::string> extra;
        bool remove_key;
        const char* message;
    } cases[] = {
        {{}, true, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--http"}, true, "PEM file <vrk.pem> not found, is needed to start the API."},
        {{"--payload.size", "50001"}, false,
         "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)"},
        {{"--ds.reg", "true"}, false, "ds.server_address is required when ds.reg option is enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.remove_key) fs::remove(dir_ / "vrk.pem");
        ApiProcess api(dir_.path(), args(c.extra));
        EXPECT_NE(api.wait_exit(), 0);
        EXPECT_TRUE(eventually([&] { return api.output().find(c.message) != std::string::npos; }, 5s))
            << api.output();
    }
}

}  // namespace
