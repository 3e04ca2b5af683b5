// The PIN dialog road of the LuxTrust and JCOP token routes: an application of
// kind Windows against the card-access simulator. Without a PIN, a cached PIN
// (signing) and with `osDialog` absent, the card-access service's PIN dialog
// is asked with the request's time-out; its text is the PIN sent, kept only by
// a bulk signature; a dialog without text means no PIN field and nothing kept.
//
// This application has no device keys, so a use's count fails after the card
// call: the tests look at the card calls and at what the cache holds.
#include <gtest/gtest.h>

#include <string>

#include "dialogs/sim_dialog_fixture.hpp"

namespace vrk::test::dialogs {
namespace {

constexpr const char* kJcopSign = "/jcop.G_Jcop_Service/sign";
constexpr const char* kLuxVerify = "/luxtrust.G_LuxTrust_Service/verifyPin";
constexpr const char* kLuxAuth = "/luxtrust.G_LuxTrust_Service/authenticate";
const std::string kJ = "/v3/modules/jcop3/apps/token";
const std::string kL = "/v3/modules/luxtrust/apps/token";

class TokenPinDialog : public SimDialogTest {
protected:
    static void SetUpTestSuite() { start(scenario_for(json::object())); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        ASSERT_EQ(app_->get(kJ + "/reset-bulk-pin").status, 200);
    }
    static void set_dialog_answer(const json& dialog_reply) { write_scenario(scenario_for(dialog_reply)); }
    static json scenario_for(const json& dialog_reply) {
        const json ok = {{"reply", {{"success", true}, {"data", "c2ln"}}}};
        const json scenario = {
            {"readers", {{{"id", "T1"}, {"pinpad", false}, {"card", {{"atr", "3B8A80014A434F5033315F5641"}}}}}},
            {"methods",
             {{kPin, {{"reply", dialog_reply}}}, {kJcopSign, ok}, {kLuxVerify, ok}, {kLuxAuth, ok}}}};
        return scenario;
    }
};

TEST_F(TokenPinDialog, JcopBulkSignatureKeepsTheTypedPin) {
    set_dialog_answer({{"input_response", "Pin-Dlg9"}});
    app_->post(kJ + "/readers/T1/sign?bulk=true", R"({"algorithm":"sha256","data":"AAAA","timeout":7})");
    const auto dialogs = calls(kPin);
    ASSERT_EQ(dialogs.size(), 1u);
    const auto fields = wire_fields(dialogs[0]["request_hex"].get<std::string>());
    EXPECT_EQ(wrapped_text(fields, 1), "Pin");
    EXPECT_EQ(wrapped_text(fields, 2), "Please enter your pin:");
    EXPECT_EQ(wrapped_number(fields, 3), 7);
    auto signs = calls(kJcopSign);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0]["request"]["pin"], "Pin-Dlg9");

    app_->post(kJ + "/readers/T1/sign", R"({"algorithm":"sha256","data":"AAAA","osDialog":false})");
    EXPECT_EQ(calls(kPin).size(), 1u);
    signs = calls(kJcopSign);
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_EQ(signs[1]["request"]["pin"], "Pin-Dlg9");
}

TEST_F(TokenPinDialog, ADialogWithoutTextSendsNoPinAndKeepsNone) {
    set_dialog_answer(json::object());
    app_->post(kJ + "/readers/T1/sign?bulk=true", R"({"algorithm":"sha256","data":"AAAA"})");
    app_->post(kL + "/readers/T1/verify-pin", R"({})");
    app_->post(kL + "/readers/T1/authenticate", R"({"algorithm":"a","data":"d","osDialog":true})");
    EXPECT_EQ(calls(kPin).size(), 3u);
    for (const char* method : {kJcopSign, kLuxVerify, kLuxAuth}) {
        SCOPED_TRACE(method);
        const auto sent = calls(method);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FALSE(sent[0]["request"].contains("pin")) << sent[0]["request"].dump();
    }

    const auto answer = app_->post(kJ + "/readers/T1/sign", R"({"algorithm":"sha256","data":"AAAA","osDialog":false})");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(calls(kJcopSign).size(), 1u);
}

}  // namespace
}  // namespace vrk::test::dialogs
