// The DS synchronisation of a running vrk-api through a proxy that asks for
// Basic credentials: a wrong answer fails the run and is asked again at the
// next one, the right answer is stored and carries every later run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ds/ds_standin.hpp"
#include "ds/proxy_standin.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::read_text;
using vrk::test::wait_until;

TEST(DsProxy, AWrongAnswerIsAskedAgainTheRightOneIsStoredAndCarriesLaterRuns) {
    vrk::test::DsStandIn ds;
    vrk::test::ProxyStandIn proxy;
    vrk::test::TempDir zenity;
    proxy.open();
    vrk::test::write_text(zenity / "answers", "u\nwrong\nu\npw\n");

    vrk::test::ApiOptions options;
    options.log = "vrk_api_main=debug,vrk_api=debug";
    options.args = {"--ds.server_address", ds.address(), "--ds.cycle", "1", "--ds.reg", "true", "--ds.api.key", "k"};
    options.env = {{"SSL_CERT_FILE", ds.ca().string()},
                   {"https_proxy", "http://" + proxy.address()},
                   {"PATH", std::string(VRK_ZENITY_STANDIN_DIR) + ":" + std::getenv("PATH")},
                   {"DISPLAY", ":99"},
                   {"VRK_ZENITY_JOURNAL", (zenity / "journal").string()},
                   {"VRK_ZENITY_ANSWERS", (zenity / "answers").string()}};
    options.files = {{"vrkds.pub", read_text(ds.ds_public_key())}};
    vrk::test::ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path stored = api.folder() / "proxy.json";

    // Registered through the open proxy; from now on it asks for credentials.
    ASSERT_TRUE(wait_until([&] { return api.output().find("DS sync will happen every") != std::string::npos; }, 30s))
        << api.output();
    EXPECT_FALSE(fs::exists(zenity / "journal"));
    proxy.basic("u", "pw");

    ASSERT_TRUE(wait_until([&] { return fs::exists(stored); }, 40s)) << api.output();
    const std::string out = api.output();
    EXPECT_NE(out.find("DS not available, will sync again in 1s"), std::string::npos) << out;

    // One base64 line, owner-only, the password not in the clear.
    const std::string line = read_text(stored);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const json record = json::parse(*vrk::base64::decode(line));
    EXPECT_EQ(record["username"], "u");
    EXPECT_EQ(record["version"], "localhost:56000");
    EXPECT_NE(record["password"], "pw");

    // Later runs carry the stored credentials without asking.
    proxy.forget();
    ASSERT_TRUE(wait_until(
        [&] {
            std::size_t matched = 0;
            for (const auto& c : proxy.connects()) matched += c["credentials"] == "match" ? 1 : 0;
            return matched >= 4;
        },
        30s))
        << api.output();
    const std::string boxes = read_text(zenity / "journal");
    std::size_t shown = 0;
    for (char c : boxes) shown += c == '\n' ? 1 : 0;
    EXPECT_EQ(shown, 4u);  // two boxes for the wrong answer, two for the right one
    const std::string all = api.output();
    EXPECT_EQ(all.find("wrong"), std::string::npos);
    EXPECT_EQ(all.find("\"pw\""), std::string::npos);
}

}  // namespace
