/*
 * Signs the JSON of a response with the device's private key. envelope_signature checks the
 * setting, obtains the key from the settings store or the user folder, and calls
 * create_response_signature; a failure on the way yields no signature instead of an error.
 */
#include "commons/response.hpp"

#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "security/device_keys.hpp"

namespace vrk::commons {

namespace {
constexpr std::string_view kTarget = "vrk_api::commons::responses";
}

Result<std::string> create_response_signature(std::string json_text, std::string_view key_text) {
    log::Span span(kTarget, "create_response_signature");
    auto signature = security::device_sign_private_key_raw(json_text, key_text);
    // Releases this function's own copy of the text; a caller's string passed by copy is
    // unaffected.
    json_text.clear();
    json_text.shrink_to_fit();
    return signature;
}

namespace detail {

std::optional<std::string> envelope_signature(const std::string* data_json) {
    log::Span span(kTarget, "create_signature_data_response");
    if (!utils::get_response_checksum()) return std::nullopt;

    auto key = utils::get_device_certificate();
    if (!key) {
        auto read = security::get_device_priv_key(utils::get_user_folder());
        if (!read) return std::nullopt;
        key = std::move(read).value();
        // Stores the key so that later calls can skip the read.
        utils::set_device_certificate(key);
    }
    // Tested after the key step, so a call without data still loads and stores the key.
    if (data_json == nullptr) return std::nullopt;

    auto signature = create_response_signature(*data_json, *key);
    if (!signature) return std::nullopt;
    return std::move(signature).value();
}

}  // namespace detail

}  // namespace vrk::commons
