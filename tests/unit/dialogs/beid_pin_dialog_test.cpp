// The PIN dialog road of the Belgian eID signing route: an application of kind
// Windows against the card-access simulator. A request without PIN, without a
// cached PIN and with `osDialog` absent asks the card-access service's PIN
// dialog; its text is the PIN sent, and kept in bulk mode; no text means no
// PIN sent and none kept.
//
// This application has no device keys, so a signature's count fails after the
// card call: the tests look at the card calls and at what the cache holds.
#include <gtest/gtest.h>

#include <string>

#include "dialogs/sim_dialog_fixture.hpp"

namespace vrk::test::dialogs {
namespace {

constexpr const char* kSign = "/beidv18.G_BeidV18_Service/sign";
const std::string kR8 = "/v3/modules/beid/apps/token/readers/R8/sign";

class BeidPinDialog : public SimDialogTest {
protected:
    static void SetUpTestSuite() { start(scenario_for(json::object())); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        ASSERT_EQ(app_->get("/v3/modules/beid/apps/token/reset-bulk-pin").status, 200);
    }
    static void set_dialog_answer(const json& dialog_reply) { write_scenario(scenario_for(dialog_reply)); }
    static json scenario_for(const json& dialog_reply) {
        const json scenario = {
            {"readers",
             {{{"id", "R8"}, {"pinpad", false}, {"card", {{"atr", "3B7F96000080318065B085040120120FFF829000"}}}}}},
            {"methods",
             {{kPin, {{"reply", dialog_reply}}}, {kSign, {{"reply", {{"success", true}, {"data", "c2ln"}}}}}}}};
        return scenario;
    }
};

TEST_F(BeidPinDialog, TheDialogsTextIsSentAndKeptInBulkMode) {
    set_dialog_answer({{"input_response", "Pin-Dlg5"}});
    app_->post(kR8 + "?bulk=true", R"({"algorithm":"sha256","data":"AAAA","timeout":42})");

    const auto dialogs = calls(kPin);
    ASSERT_EQ(dialogs.size(), 1u);
    const auto fields = wire_fields(dialogs[0]["request_hex"].get<std::string>());
    EXPECT_EQ(wrapped_text(fields, 1), "Pin");
    EXPECT_EQ(wrapped_text(fields, 2), "Please enter your pin:");
    EXPECT_EQ(wrapped_number(fields, 3), 42);
    auto signs = calls(kSign);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0]["request"]["pin"], "Pin-Dlg5");

    // Kept: the next signature asks no dialog and sends the same PIN.
    app_->post(kR8, R"({"algorithm":"sha256","data":"AAAA","osDialog":false})");
    EXPECT_EQ(calls(kPin).size(), 1u);
    signs = calls(kSign);
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_EQ(signs[1]["request"]["pin"], "Pin-Dlg5");
}

TEST_F(BeidPinDialog, ADialogWithoutTextSendsNoPinAndKeepsNone) {
    set_dialog_answer(json::object());
    app_->post(kR8 + "?bulk=true", R"({"algorithm":"sha256","data":"AAAA"})");
    EXPECT_EQ(calls(kPin).size(), 1u);
    const auto signs = calls(kSign);
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_FALSE(signs[0]["request"].contains("pin")) << signs[0]["request"].dump();

    const auto answer = app_->post(kR8, R"({"algorithm":"sha256","data":"AAAA","osDialog":false})");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(calls(kSign).size(), 1u);
}

}  // namespace
}  // namespace vrk::test::dialogs
