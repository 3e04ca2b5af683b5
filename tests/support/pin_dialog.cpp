/*
 * Builds the scenario entries for the PIN dialog, encrypts PINs under an instance's device key,
 * and readies each PIN test: the cache is emptied first and the journal marked last, so whatever
 * the reset call journals falls before the mark.
 */
#include "support/pin_dialog.hpp"

#include "support/test_key.hpp"

namespace vrk::test {

nlohmann::json reply(const nlohmann::json& body) { return {{"reply", body}}; }

nlohmann::json pin_dialog_reply(const std::optional<std::string>& text) {
    // Without a text the entry is {"reply": {}}; an empty string still yields an input_response.
    if (!text) return reply(nlohmann::json::object());
    return reply({{"input_response", *text}});
}

std::string encrypt_for_device(const ApiInstance& instance, const std::string& text) {
    const auto key = key_from_public_b64(instance.device_public_key());
    return encrypt_b64(key, text);
}

void expect_no_secret(const std::string& log, std::initializer_list<std::string> secrets) {
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

void PinRoutesTest::SetUp() {
    ApiWithSimulator::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(data_of(get(reset_bulk_pin_path())), nlohmann::json(true));
    api().mark_journal();
}

}  // namespace vrk::test
