// Shared set-up of the end-to-end tests of PIN routes (verify, change, sign,
// authenticate ...) of a card module, on top of ApiWithSimulator:
//
//     #include "support/pin_dialog.hpp"
//
//     class MyPinRoutes : public vrk::test::PinRoutesTest {
//     protected:
//         static void SetUpTestSuite() { start({.scenario = my_scenario()}); }
//         // Optional: the module's own reset route (any one empties the one cache).
//         std::string reset_bulk_pin_path() const override { return "/v3/modules/my/apps/token/reset-bulk-pin"; }
//     };
//
//     TEST_F(MyPinRoutes, Sign) {
//         post(kR + "R1/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Ab1c")}});
//         EXPECT_TRUE(calls(vrk::test::kOpenPinDialog).empty());
//         vrk::test::expect_no_secret(output(), {"Pin-Ab1c"});
//     }
//
// The PIN dialog: vrk-api as a program is of the platform it runs on (Linux
// here), where a route that would open the PIN dialog answers
// api_errors::kDialogNotImplemented without a card-access call; a scenario may still script
// the card-access service's dialog with pin_dialog_reply(). The Windows road,
// where the dialog reaches the card-access service, is tested in process by
// tests/unit/dialogs (DialogApp).
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"

namespace vrk::test {

// The card-access service's PIN dialog call (journal and scenario name).
inline constexpr const char* kOpenPinDialog = "/userinterface.G_UserInterface_Service/openPinDialog";

// A scenario entry that replies `body`: {"reply": body}.
nlohmann::json reply(const nlohmann::json& body);
// The scenario entry of the PIN dialog: the text typed, or none (the dialog was closed).
nlohmann::json pin_dialog_reply(const std::optional<std::string>& text);
// `text` encrypted for the instance's device key ("device.pub"), in base64: a PIN as a page sends it.
std::string encrypt_for_device(const ApiInstance& instance, const std::string& text);
// Fails the test for each of `secrets` found in `log`.
void expect_no_secret(const std::string& log, std::initializer_list<std::string> secrets);

// One row of a table of card replies: the scenario entry `answer`, and what
// the route answers for it: the signed `data`, or else the `error`.
struct AnswerCase {
    const char* name;
    nlohmann::json answer;
    std::optional<nlohmann::json> data;
    std::optional<ApiError> error;
};

// A suite of PIN routes: one vrk-api for the suite (started by the suite's
// SetUpTestSuite), and every test starts with an empty bulk-PIN cache and its
// own part of the journal.
class PinRoutesTest : public ApiWithSimulator {
protected:
    void SetUp() override;
    // The route SetUp calls to empty the bulk-PIN cache (process-wide: any module's route will do).
    virtual std::string reset_bulk_pin_path() const { return "/v3/modules/beid/apps/token/reset-bulk-pin"; }

    // `text` encrypted for this suite's device key.
    static std::string enc(const std::string& text) { return encrypt_for_device(api(), text); }
    // The card-access calls of `method` in this test.
    static std::vector<nlohmann::json> calls(const std::string& method) { return journal(method); }
};

}  // namespace vrk::test
