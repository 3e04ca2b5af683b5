// The PIN dialog road of the Airbus token routes: an application of kind
// Windows against the card-access simulator. A request without PIN (and, for
// signing, without a cached PIN) with `osDialog` absent asks the card-access
// service's PIN dialog; its text is the PIN sent (field 2), kept by a bulk
// signature; a dialog closed without text sends no field 2 and keeps nothing.
//
// This application has no device keys, so a count fails after the card call:
// the tests look at the card calls and at what the cache holds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dialogs/sim_dialog_fixture.hpp"

namespace vrk::test::dialogs {
namespace {

const std::string kAirbus = "/airbus.G_Airbus_Service/";
const std::string kR = "/v3/modules/airbus/apps/token/readers/T1/";

class AirbusPinDialog : public SimDialogTest {
protected:
    static void SetUpTestSuite() { start(scenario_for(json::object())); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(app_->get("/v3/modules/airbus/apps/token/reset-bulk-pin").status, 200);
        mark();
    }
    static void set_dialog_answer(const json& dialog_reply) { write_scenario(scenario_for(dialog_reply)); }
    static json scenario_for(const json& dialog_reply) {
        const json answer = {{"reply", {{"success", true}, {"data", "c2ln"}}}};
        const json scenario = {
            {"readers", {{{"id", "T1"}, {"pinpad", false}, {"card", {{"atr", "3B7F960000"}}}}}},
            {"methods",
             {{kPin, {{"reply", dialog_reply}}},
              {kAirbus + "sign", answer},
              {kAirbus + "verifyPin", answer},
              {kAirbus + "authenticate", answer}}}};
        return scenario;
    }
};

TEST_F(AirbusPinDialog, TheDialogsTextIsThePinSentAndKeptOnlyByABulkSignature) {
    const struct {
        const char* route;
        const char* method;
        const char* body;
        std::optional<std::string> typed;  // the dialog's text; absent: closed without text
        bool kept;                         // a PIN-less signature afterwards sends it
    } cases[] = {
        {"sign?bulk=true", "sign", R"({"algorithm":"sha256","data":"AAAA","timeout":42})", "Pin-Dlg7", true},
        {"sign?bulk=true", "sign", R"({"algorithm":"sha256","data":"AAAA"})", std::nullopt, false},
        {"sign", "sign", R"({"algorithm":"sha256","data":"AAAA"})", "Pin-Dlg7", false},
        {"verify-pin", "verifyPin", R"({"timeout":42})", "Pin-Dlg7", false},
        {"verify-pin", "verifyPin", R"({})", std::nullopt, false},
        {"authenticate", "authenticate", R"({"algorithm":"a","data":"d","timeout":42})", "Pin-Dlg7", false},
        {"authenticate", "authenticate", R"({"algorithm":"a","data":"d"})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body + (c.typed ? " typed" : " closed"));
        ASSERT_EQ(app_->get("/v3/modules/airbus/apps/token/reset-bulk-pin").status, 200);
        set_dialog_answer(c.typed ? json{{"input_response", *c.typed}} : json::object());
        mark();
        app_->post(kR + c.route, c.body);

        const auto dialogs = calls(kPin);
        ASSERT_EQ(dialogs.size(), 1u);
        const auto fields = wire_fields(dialogs[0]["request_hex"].get<std::string>());
        EXPECT_EQ(wrapped_text(fields, 1), "Pin");
        EXPECT_EQ(wrapped_text(fields, 2), "Please enter your pin:");
        const auto sent = calls(kAirbus + c.method);
        ASSERT_EQ(sent.size(), 1u);
        if (c.typed) {
            EXPECT_EQ(sent[0]["request"]["pin"], *c.typed);
        } else {
            EXPECT_FALSE(sent[0]["request"].contains("pin")) << sent[0]["request"].dump();
        }

        mark();
        app_->post(kR + "sign", R"({"algorithm":"sha256","data":"AAAA","osDialog":false})");
        const auto next = calls(kAirbus + "sign");
        if (c.kept) {
            ASSERT_EQ(next.size(), 1u);
            EXPECT_EQ(next[0]["request"]["pin"], *c.typed);
        } else {
            EXPECT_TRUE(next.empty());
        }
        EXPECT_TRUE(calls(kPin).empty());
    }
}

}  // namespace
}  // namespace vrk::test::dialogs
