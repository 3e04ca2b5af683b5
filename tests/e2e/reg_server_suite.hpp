// What the tests of vrk-reg as a program share: a registry started on a
// loopback port with a temporary user folder (TLS pair and device keys),
// driven over HTTPS, and the check of its signed answers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_support.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "support/http_client.hpp"
#include "support/machine_addresses.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"
#include "support/tls_pair.hpp"
#include "reg_requests.hpp"

namespace vrk::test::reg_server {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reg;

inline constexpr const char* kToken = "T-registry-secret-4711";
inline constexpr const char* kOriginA = "https://a.example";
inline constexpr const char* kOriginB = "https://b.example";

inline std::string own_user() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// A user folder with the TLS pair and the device keys.
inline void prepare_folder(const fs::path& folder) {
    copy_tls_pair(folder);
    ASSERT_TRUE(security::init_device_keys(folder));
}

// The signed envelope's data, after checking the signature over its exact text.
inline json signed_data(const HttpAnswer& answer, const fs::path& folder) {
    const json body = reg::answered_json(answer);
    const std::string prefix = R"({"success":true,"data":)";
    if (!body.is_object() || !body.contains("signature") || !answer.body.starts_with(prefix)) {
        ADD_FAILURE() << "not a signed envelope: " << answer.body;
        return nullptr;
    }
    const std::string signature = body["signature"].get<std::string>();
    const std::string suffix = R"(,"signature":")" + signature + R"("})";
    if (!answer.body.ends_with(suffix)) {
        ADD_FAILURE() << "members out of order: " << answer.body;
        return nullptr;
    }
    const std::string data = answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - suffix.size());
    const auto key = key_from_public_b64(read_text(folder / "device.pub"));
    EXPECT_TRUE(verifies(key, data, signature)) << data;
    return body["data"];
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        prepare_folder(dir_.path());
        port_ = vrk::test::unused_port();
        base_ = "https://127.0.0.1:" + std::to_string(port_);
        own_origin_ = "https://localhost.example:" + std::to_string(port_);
    }

    // Starts the registry with the Done-when command line plus `extra`.
    std::unique_ptr<RegProcess> start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
                                      std::string tag = "reg") {
        std::vector<std::string> args{"-U", dir_.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port_),
                                      "--workers", "2", "--cors", base64::encode(own_origin_), "--env", "prod",
                                      "--log", "none,vrk_api=debug", "--response.checksum"};
        for (auto& e : extra) args.push_back(std::move(e));
        env.emplace("VRK_REG_TOKEN", kToken);
        auto process = std::make_unique<RegProcess>(dir_.path(), std::move(args), std::move(env), std::move(tag));
        return process;
    }

    // Whether `process`, run in `folder` (the suite's own by default), serves at base_; `headers` go with
    // each request (a registry that asks for a bearer on every route).
    bool serving(RegProcess& process, const fs::path& folder = {}, const Headers& headers = {}) {
        return registry_serves(process, base_, folder.empty() ? dir_.path() : folder, std::chrono::seconds(90), headers);
    }

    HttpAnswer v3(const std::string& method, const std::string& path, const std::string& body = {},
                  Headers headers = {}) {
        return v3_request(base_, method, path, body, std::move(headers));
    }

    HttpAnswer ping(const json& record, const std::optional<std::string>& bearer = std::string(kToken)) {
        Headers headers;
        if (bearer) headers.push_back(reg::bearer(*bearer));
        return v3("POST", "/v3/agents/ping", record.dump(), headers);
    }

    static json agent_request(const std::string& user, const std::string& machine_id, json cors,
                              const std::string& hostname = "box", const std::string& port = "51001",
                              const std::string& pid = "4242") {
        return json{{"username", user},       {"hostname", hostname},    {"api_ip", "localhost"},
                    {"api_port", port},       {"api_pid", pid},          {"sandbox_ip", "localhost"},
                    {"sandbox_port", "51002"}, {"sandbox_pid", "4343"},  {"consent_token", nullptr},
                    {"machine_id", machine_id}, {"cors", std::move(cors)}};
    }

    json agents() { return signed_data(v3("GET", "/v3/agents"), dir_.path()); }

    TempDir dir_;
    int port_ = 0;
    std::string base_;
    std::string own_origin_;
};

}  // namespace vrk::test::reg_server
