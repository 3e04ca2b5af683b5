// Runs every operation of the common ground that touches a secret with the
// log open at every level, then searches the whole log for the secrets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gen_api/response.hpp"
#include "commons/utils/settings.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/requests.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/test_key.hpp"

namespace vrk::gen_api {
namespace {

TEST(SecretsInLog, NoLineCarriesAPinPukPaceSecretOrKeyText) {
    test::TempDir dir;
    const auto key = test::make_test_key();
    key.write_device_files(dir.path());
    // Nine digits or more: a log line's timestamp, thread or process number
    // never holds a run that long, so a match is always the secret itself.
    const std::string pin = "135792468";
    const std::string new_pin = "975318642";
    const std::string puk = "246801357";
    const std::string pace = "864209753";
    const auto encrypted_pin = test::encrypt_b64(key, pin);
    const auto encrypted_pace = test::encrypt_b64(key, pace);

    test::LogCapture capture("trace");

    // The device key: cached, used for an envelope, used to decrypt.
    commons::utils::set_user_folder(dir.path());
    commons::utils::set_response_checksum(true);
    security::set_device_certificate(key.private_b64);
    ASSERT_TRUE(gen_api::create_signature_data_response(std::optional<std::string>("data")).signature);
    security::set_device_certificate(std::nullopt);
    ASSERT_TRUE(gen_api::create_signature_data_response(std::optional<std::string>("data")).signature);
    ASSERT_TRUE(security::device_priv_key_decrypt(encrypted_pin, dir.path()));
    EXPECT_FALSE(security::device_priv_key_decrypt(encrypted_pin.substr(4), dir.path()));

    // Request bodies holding secrets, read and refused.
    EXPECT_TRUE(read_verify_pin_request(R"({"pin":")" + pin + R"("})"));
    EXPECT_TRUE(read_change_pin_request(R"({"pin":")" + pin + R"(","newPin":")" + new_pin + R"("})"));
    EXPECT_TRUE(read_reset_pin_request(R"({"puk":")" + puk + R"("})"));
    for (const std::string& bad : std::vector<std::string>{R"({"pin":")" + pin + R"(","pin":")" + pin + R"("})",
                                  R"({"newPin":)" + new_pin + "}", R"({"puk":")" + puk + R"(")",
                                  R"({"pin":")" + pin + "\x01\"}"}) {
        const auto refused = read_change_pin_request(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().find(pin), std::string::npos);
        EXPECT_EQ(refused.error().find(new_pin), std::string::npos);
        EXPECT_EQ(refused.error().find(puk), std::string::npos);
    }

    // PACE secrets, encrypted and in insecure mode.
    http::Request request;
    request.headers.add("X-Pace-Can", encrypted_pace);
    const AppState secure{"", "", "", "", false};
    const AppState insecure{"", "", "", "", true};
    EXPECT_EQ(get_pace_info(request, secure, dir.path())->secret->view(), pace);
    EXPECT_TRUE(get_pace_info(request, insecure, dir.path()));

    // The bulk PIN: stored, replaced, cleared.
    boost::asio::io_context io;
    SharedAppState shared;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto guard = co_await shared.lock_bulk_pin();
            guard.replace(core::SecretString(pin));
            guard.replace(core::SecretString(new_pin));
            guard.unlock();
            co_await shared.clear_bulk_pin();
        },
        boost::asio::detached);
    io.run();

    // Every error answer, too.
    for (std::size_t i = 0; i < kVRKErrorCount; ++i) error_response(static_cast<VRKError>(i));

    commons::utils::set_response_checksum(false);
    const auto text = capture.text();
    ASSERT_NE(text.find("Set device certificate"), std::string::npos) << "the log was not captured";
    for (const auto& secret : {pin, new_pin, puk, pace, encrypted_pin, encrypted_pace,
                               key.private_b64.substr(100, 40)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "found the secret " << secret << " in the log:\n" << text;
    }
}

}  // namespace
}  // namespace vrk::gen_api
