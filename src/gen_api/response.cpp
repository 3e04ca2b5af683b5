/*
 * Signs response data and builds the success envelope around it. The data arrives as finished JSON
 * text, envelope_signature signs that text, and envelope_answer places the same text in the body.
 * Without a signature the answer is still a 200, just lacking the signature member.
 */
#include "gen_api/response.hpp"

#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "security/device_keys.hpp"
#include "security/device_signer.hpp"

namespace vrk::gen_api {

namespace {
constexpr std::string_view kTarget = "vrk_api::commons::responses";
}

Result<std::string> create_response_signature(std::string json_text, std::string_view key_text) {
    log::Span span(kTarget, "create_response_signature");
    auto signature = security::device_sign_private_key_raw(json_text, key_text);
    // The parameter is this function's own copy, so dropping it after signing leaves the caller's
    // text untouched.
    json_text.clear();
    json_text.shrink_to_fit();
    return signature;
}

namespace detail {

std::optional<std::string> envelope_signature(const std::filesystem::path* user_folder,
                                              const std::string* data_json) {
    log::Span span(kTarget, "create_signature_data_response");
    if (!commons::utils::get_response_checksum()) return std::nullopt;
    return security::answer_signature(user_folder, data_json);
}

http::Response envelope_answer(const std::string& data_json, const std::optional<std::string>& signature) {
    static constexpr std::string_view kHead = R"({"success":true,"data":)";
    static constexpr std::string_view kSignature = R"(,"signature":")";
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "application/json");
    std::string& body = r.body;
    // Sums the exact final size: the inner 1 is the signature's closing quote, the outer 1 the
    // closing brace. For data {} without a signature that is 23 + 2 + 1 = 26 bytes.
    body.reserve(kHead.size() + data_json.size() + (signature ? kSignature.size() + signature->size() + 1 : 0) + 1);
    body += kHead;
    // Inserted byte for byte; rendering or reformatting it again could break the match with the
    // signature.
    body += data_json;
    if (signature) {
        // Standard base64: nothing in it needs escaping.
        body += kSignature;
        body += *signature;
        body += '"';
    }
    body += '}';
    return r;
}

}  // namespace detail

}  // namespace vrk::gen_api
