// The PIN dialog of the PKCS#11 token routes: an application of kind Windows
// against the card-access simulator (whose PIN dialog waits until released)
// and the scripted PKCS#11 module. The PIN is chosen before the token's slot
// is locked, so while one request waits at its dialog the other rows of the
// same token answer; two signatures still run one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "core/base64.hpp"
#include "dialogs/sim_dialog_fixture.hpp"
#include "pkcs11/fake_module.hpp"
#include "security/device_keys.hpp"

namespace vrk::test::dialogs {
namespace {

using namespace std::chrono_literals;

const std::string kSafenet = "/v3/modules/safenet/apps/token";
const std::string kReader = kSafenet + "/readers/one";

class Pkcs11PinDialog : public SimDialogTest {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        json slot = fake_slot(1, "Reader One");
        slot["objects"] = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", "Q0VSVA=="}},
                                        json{{"class", "private_key"}, {"id", "AQ=="}}});
        slot["hold_sign_file"] = (hold_.path() / "release").string();
        fake_ = new FakeModule(json{{"slots", json::array({slot})}, {"signature", base64::encode("SIG")}});
        start({{"readers", {{{"id", "one"}, {"name", "Reader One"}}}},
               {"methods", {{kPin, {{"hold", "pin"}, {"reply", {{"input_response", "1234"}}}}}}}});
        delete app_;  // two workers
        app_ = new DialogApp(gen_api::PlatformKind::Windows, "prod",
                             "http://127.0.0.1:" + std::to_string(sim_->port()), 2);
        const std::string library = FakeModule::path();
        ASSERT_EQ(app_->post("/v3/modules/pkcs11/apps/token/config", json{{"win", library}}.dump()).status, 200);
    }
    static void TearDownTestSuite() {
        stop();
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        write_text(hold_.path() / "release", "");  // C_Sign does not wait unless a test says so
        ASSERT_EQ(app_->get(kSafenet + "/reset-bulk-pin").status, 200);
    }
    static std::string body(bool with_pin) {
        json b = {{"algorithm", "sha256"}, {"data", base64::encode("data")}, {"id", "AQ=="}};
        if (with_pin) {
            b["pin"] = pin();
            b["osDialog"] = false;
        }
        return b.dump();
    }
    // "1234" as a page sends it, encrypted for the application's device key.
    static std::string pin() { return security::device_pub_key_encrypt("1234", app_->user_folder()).value(); }
    // Waits (bounded) for a request sent meanwhile; a request that never
    // answers leaves status 0.
    static HttpAnswer answered(std::future<HttpAnswer>& pending) {
        if (pending.wait_for(60s) != std::future_status::ready) return {};
        return pending.get();
    }
    // The calls whose line is exactly `call`.
    static std::size_t calls_of(const std::string& call) {
        const auto lines = fake_->calls();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), call));
    }

    static inline TempDir hold_;
    static inline FakeModule* fake_ = nullptr;
};

TEST_F(Pkcs11PinDialog, TheOtherRowsOfTheTokenAnswerWhileASignatureWaitsAtItsDialog) {
    auto signing = std::async(std::launch::async, [] { return app_->post(kReader + "/sign", body(false)); });
    ASSERT_TRUE(eventually([&] { return !calls(kPin).empty(); }));

    const std::size_t logins = calls_of("C_Login");
    const std::size_t signatures = calls_of("C_Sign");
    auto info = std::async(std::launch::async, [] { return app_->get(kReader + "/info"); });
    auto list = std::async(std::launch::async, [] { return app_->get(kReader + "/cert-list"); });
    auto verify = std::async(std::launch::async, [] {
        return app_->post(kReader + "/verify-pin", json{{"pin", pin()}, {"osDialog", false}}.dump());
    });
    auto authenticate =
        std::async(std::launch::async, [] { return app_->post(kReader + "/authenticate", body(true)); });
    const auto info_answer = answered(info);
    EXPECT_EQ(info_answer.status, 200) << info_answer.body;
    EXPECT_EQ(json::parse(info_answer.body)["data"]["info"]["label"], "Fake Token");
    EXPECT_EQ(answered(list).status, 200);
    EXPECT_EQ(answered(verify).status, 200);
    EXPECT_EQ(answered(authenticate).status, 200);
    // They reached the token: a login each for the PIN check and the
    // authentication, whose signature was made.
    EXPECT_EQ(calls_of("C_Login"), logins + 2);
    EXPECT_EQ(calls_of("C_Sign"), signatures + 1);
    EXPECT_EQ(signing.wait_for(0s), std::future_status::timeout);

    sim_->signal(SIGUSR2);  // the user types the PIN
    EXPECT_EQ(answered(signing).status, 200);
    EXPECT_EQ(calls_of("C_Sign"), signatures + 2);
    EXPECT_EQ(calls(kPin).size(), 1u);
}

TEST_F(Pkcs11PinDialog, TwoSignaturesRunOneAfterTheOther) {
    std::filesystem::remove(hold_.path() / "release");
    const std::size_t started = calls_of("C_Sign length");
    auto first = std::async(std::launch::async, [] { return app_->post(kReader + "/sign", body(true)); });
    ASSERT_TRUE(eventually([&] { return calls_of("C_Sign length") == started + 1; }));
    auto second = std::async(std::launch::async, [] { return app_->post(kReader + "/sign", body(true)); });
    // Rows that take no bulk-PIN lock answer meanwhile; the second signature
    // has not reached the token.
    EXPECT_EQ(app_->get(kReader + "/info").status, 200);
    EXPECT_EQ(calls_of("C_Sign length"), started + 1);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

    write_text(hold_.path() / "release", "");
    EXPECT_EQ(answered(first).status, 200);
    EXPECT_EQ(answered(second).status, 200);
    EXPECT_EQ(calls_of("C_Sign length"), started + 2);
}

}  // namespace
}  // namespace vrk::test::dialogs
