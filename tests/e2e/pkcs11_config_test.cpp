// The PKCS#11 library-path override routes and the YubiKey stub of the real
// vrk-api.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_with_simulator.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;

constexpr const char* kConfig = "/v3/modules/pkcs11/apps/token/config";
constexpr const char* kReset = "/v3/modules/pkcs11/apps/token/config/reset";

// Each test starts with an empty override: one vrk-api is started for the whole suite, so a path
// set by one test would otherwise still be there in the next.
class Pkcs11Config : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.log = "vrk_api_main=info,vrk_api=debug"}); }
    void SetUp() override {
        ApiWithSimulator::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it must be
        // checked here before a request is sent.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(data_of(api().request("PATCH", kReset, "")), json(true));
    }
};

TEST_F(Pkcs11Config, ASetReplacesTheWholeOverrideAndABodyWithoutPathsChangesNothing) {
    EXPECT_EQ(data_of(get(kConfig)), json::object());
    const struct {
        std::string body;
        // The steps build on each other: each expected value depends on the override the step
        // before left. Setting only "win" drops the earlier "linux", while an empty object, an
        // unknown key or all nulls keep "win". An empty string does count as a path.
        json data;
    } steps[] = {
        {R"({"linux":"/usr/lib/softhsm/libsofthsm2.so"})", {{"linux", "/usr/lib/softhsm/libsofthsm2.so"}}},
        {R"({"win":"C:\\x.dll"})", {{"win", "C:\\x.dll"}}},
        {R"({})", {{"win", "C:\\x.dll"}}},
        {R"({"nope":"x"})", {{"win", "C:\\x.dll"}}},
        {R"({"macos":null,"win":null,"linux":null})", {{"win", "C:\\x.dll"}}},
        {R"({"linux":"","macos":"/Library/x.dylib"})", {{"macos", "/Library/x.dylib"}, {"linux", ""}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        EXPECT_EQ(data_of(post_raw(kConfig, step.body)), step.data);
        // Parsed objects compare equal whatever their key order, so the order is checked on the
        // raw text after the loop.
        EXPECT_EQ(data_of(get(kConfig)), step.data);
    }
    // Keys in the order macos, win, linux.
    EXPECT_NE(get(kConfig).body.find(R"("data":{"macos":"/Library/x.dylib","linux":""})"), std::string::npos);
    // The log shows the path in escaped form: the value C:\x.dll is logged with two backslashes,
    // written as four in this literal.
    EXPECT_TRUE(logged("Setting PKCS11 config: PKCS11ConfigRequest { macos: None, win: Some(\"C:\\\\x.dll\"), "
                       "linux: None }"))
        << output();
}

TEST_F(Pkcs11Config, UnreadableBodiesAreJsonErrorsAndChangeNothing) {
    ASSERT_EQ(data_of(post(kConfig, {{"win", "a.dll"}})), json({{"win", "a.dll"}}));
    // In turn: a wrong type, a duplicate key, an empty body and text that is not JSON.
    for (const std::string body : {R"({"macos":1})", R"({"win":"x","win":"y"})", "", "nope"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(error_of(post_raw(kConfig, body)), (ApiError{400, 106997}));
    }
    // The path set at the start must survive all four refusals.
    EXPECT_EQ(data_of(get(kConfig)), json({{"win", "a.dll"}}));
}

TEST_F(Pkcs11Config, ResetClearsAndIsOnlyAPatch) {
    ASSERT_EQ(data_of(post(kConfig, {{"linux", "/x.so"}})), json({{"linux", "/x.so"}}));
    EXPECT_EQ(data_of(api().request("PATCH", kReset, "")), json(true));
    EXPECT_EQ(data_of(get(kConfig)), json::object());
    const auto deleted = api().request("DELETE", kReset, "");
    EXPECT_EQ(deleted.status, 404);
    EXPECT_EQ(deleted.body, "");
}

// The YubiKey stub is configured after the signature-pad module, which answers
// the path it shares with it: the pad's card call, not the stub's 501.
TEST_F(Pkcs11Config, TheSignaturePadAnswersThePathItSharesWithTheYubikeyStub) {
    EXPECT_EQ(error_of(get("/v3/modules/wacom-stu/system-info")), (ApiError{404, 701010}));
    EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
