// The central-registry ping of a running vrk-api against the DS stand-in: at
// start-up with --ds.reg, and from the registry's ping event, on both transports.
// And when libcurl is loaded: only once the DS needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ds/ds_standin.hpp"
#include "support/api_process.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;

// The requests the stand-in received for the agent ping (the DS start-up pass
// comes before them).
std::vector<json> pings(const vrk::test::DsStandIn& ds) {
    std::vector<json> out;
    for (const auto& r : ds.requests())
        if (r["path"] == "/v3_5/agents/ping") out.push_back(r);
    return out;
}

// Whether process `pid` has libcurl mapped.
bool maps_libcurl(pid_t pid) {
    const auto files = vrk::test::mapped_files(pid);
    return std::any_of(files.begin(), files.end(),
                       [](const std::string& f) { return f.find("/libcurl.so") != std::string::npos; });
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(DsPing, StartUpAndEventPingTheCentralRegistry) {
    for (const bool curl : {false, true}) {
        SCOPED_TRACE(curl ? "curl" : "http client");
        vrk::test::DsStandIn ds;
        // The start-up pass cannot register the device: it stays unknown to the DS.
        ds.script({{"/v3_5/tokens/registration", {{"body", "{}"}}}});
        ApiOptions options;
        options.log = "vrk_api_main=debug,vrk_api=debug";
        options.args = {"--ds.server_address", ds.address(), "--ds.reg", "true"};
        if (curl) options.args.push_back("--enable.curl");
        options.env = {{"SSL_CERT_FILE", ds.ca().string()}, {"VRK_REG_TOKEN", "t0k"}};
        ApiInstance api(options);
        ASSERT_GT(api.port(), 0) << api.output();

        // Start-up's ping: the device is unknown to the DS, which answers without "jws".
        ASSERT_TRUE(wait_until([&] { return !pings(ds).empty(); }, 10s));
        const json first = pings(ds).at(0);
        EXPECT_EQ(first["method"], "POST");
        EXPECT_EQ(first["path"], "/v3_5/agents/ping");
        const std::string agent = vrk::test::header_of(first, curl ? "user-agent" : "User-Agent");
        EXPECT_TRUE(std::regex_match(agent, std::regex(R"(vrk-api/3\.7\.9 \([0-9a-f]{64}\))"))) << agent;
        EXPECT_EQ(vrk::test::header_of(first, "Content-Type"), "application/json");
        const std::string id = agent.substr(15, 64);
        EXPECT_EQ(first["jws"]["header"], R"({"alg":"RS256","typ":"JWT","kid":")" + id + "\"}");
        const json claims = first["jws"]["claims"];
        EXPECT_EQ(claims["iss"], id);
        EXPECT_EQ(claims["sub"], id);
        EXPECT_EQ(claims["aud"], "");
        EXPECT_EQ(claims["exp"].get<long long>(), claims["iat"].get<long long>() + 900);
        EXPECT_EQ(claims["vrk"].size(), 11u);
        EXPECT_EQ(claims["vrk"]["connectionState"], "ONLINE");
        EXPECT_EQ(claims["vrk"]["apiPort"], std::to_string(api.port()));
        EXPECT_TRUE(wait_until([&] {
            return api.output().find(curl ? "...could not check version of Distribution Service"
                                          : "...could not Ping to Distribution Service Central Registry") !=
                   std::string::npos;
        }, 15s)) << api.output();

        // Once the DS knows the device, the event's ping verifies with its certificate.
        ds.know_device(id, vrk::test::read_text(api.folder() / "device_x509_der.pub"));
        const auto event = api.get("/event/ds-ping", {.marker = false, .headers = {{"Authorization", "Bearer t0k"}}});
        EXPECT_EQ(event.status, 202);
        ASSERT_TRUE(wait_until([&] { return pings(ds).size() >= 2; }, 10s)) << api.output();
        EXPECT_TRUE(pings(ds).at(1)["verified"].get<bool>()) << pings(ds).at(1).dump();
    }
}

TEST(DsPing, StartUpDoesNotWaitForAnAbsentOrUntrustedDs) {
    vrk::test::DsStandIn ds;
    ApiOptions options;
    options.args = {"--ds.server_address", ds.address(), "--ds.reg", "true"};
    // No SSL_CERT_FILE: the stand-in's CA is not trusted, nothing is sent.
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    EXPECT_TRUE(ds.requests().empty());
}

TEST(DsPing, AHungDsHoldsStartUpOnlyForTheTimeLimit) {
    vrk::test::DsStandIn ds;
    ds.script({{"/v3_5/agents/ping", {{"hang", 60}}}});
    ApiOptions options;
    options.args = {"--ds.server_address", ds.address(), "--ds.reg", "true"};
    options.env = {{"SSL_CERT_FILE", ds.ca().string()}, {"VRK_DS_TIMEOUT", "2"}};
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    ASSERT_EQ(pings(ds).size(), 1u);
    // Serving while the DS still holds the request.
    EXPECT_EQ(api.get("/alive/ds", {.marker = false}).status, 200);
}

// libcurl is opened when the libcurl transport is chosen (at start-up) or a
// DS transfer first needs it; an instance without a DS never maps it.
TEST(DsTransport, LibcurlIsLoadedOnlyWhenTheDsNeedsIt) {
    {
        SCOPED_TRACE("offline");
        ApiInstance api(ApiOptions{});
        ASSERT_GT(api.port(), 0) << api.output();
        EXPECT_EQ(api.get("/info", {.marker = false}).status, 200);
        EXPECT_FALSE(maps_libcurl(api.process().pid()));
    }
    {
        SCOPED_TRACE("libcurl transport");
        vrk::test::DsStandIn ds;
        ApiOptions options;
        options.args = {"--ds.server_address", ds.address(), "--enable.curl"};
        options.env = {{"SSL_CERT_FILE", ds.ca().string()}};
        ApiInstance api(options);
        ASSERT_GT(api.port(), 0) << api.output();
        EXPECT_TRUE(maps_libcurl(api.process().pid()));
        // Start-up's DS pass reached the DS over it.
        EXPECT_TRUE(wait_until([&] { return !ds.requests().empty(); }, 10s)) << api.output();
    }
}

// A libcurl that cannot be loaded is said once at start-up; the DS calls then
// fail without sending anything and the API goes on serving.
TEST(DsTransport, ALibcurlThatCannotBeLoadedIsSaid) {
    vrk::test::TempDir libraries;
    vrk::test::write_text(libraries.path() / "libcurl.so.4", "not a library");
    vrk::test::DsStandIn ds;
    ApiOptions options;
    options.args = {"--ds.server_address", ds.address(), "--enable.curl"};
    options.env = {{"SSL_CERT_FILE", ds.ca().string()}, {"LD_LIBRARY_PATH", libraries.path().string()}};
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    EXPECT_EQ(api.get("/alive", {.marker = false}).status, 200);
    const std::string output = api.output();
    const auto said = output.find("vrk_api::ds::ds_client: Could not load libcurl.so.4: " +
                                  (libraries.path() / "libcurl.so.4").string());
    ASSERT_NE(said, std::string::npos) << output;
    const auto line = output.rfind('\n', said) + 1;
    EXPECT_NE(output.substr(line, said - line).find(" ERROR "), std::string::npos) << output;
    EXPECT_FALSE(maps_libcurl(api.process().pid()));
    EXPECT_TRUE(ds.requests().empty());
}

}  // namespace
