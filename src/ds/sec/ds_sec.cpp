/*
 * Signs outgoing claims with the device key and checks incoming ones against the DS key. Sending
 * writes header and claims as JSON text, loads the private key and signs both. Receiving verifies
 * the signature first, then parses the claims, checks the expiry and extracts "vrk". The overloads
 * without `now` supply the current time, and no state is kept between calls.
 */
#include "ds/sec/ds_sec.hpp"

#include <vector>

#include "core/log.hpp"
#include "security/device_keys.hpp"
#include "security/jws_core.hpp"
#include "security/ossl.hpp"

namespace vrk::ds {
namespace {

namespace jws = vrk::security::jws;
namespace ossl = vrk::security::ossl;

// The single member `key` of the claims; nothing when it is missing or doubled.
std::optional<std::string_view> single_member(const std::vector<jws::JsonMember>& members, std::string_view key) {
    // The answer is a view, valid only as long as the text behind the members.
    std::optional<std::string_view> found;
    for (const auto& m : members) {
        if (m.key != key) continue;
        // A repeated key gives nothing rather than the first or last value: {"exp":1,"exp":2} has
        // no usable "exp".
        if (found) return std::nullopt;
        found = m.value;
    }
    return found;
}

}  // namespace

vrk::Result<std::string> create_jws_from_json(std::string_view issuer, std::string_view audience,
                                              std::string_view payload_json,
                                              const std::filesystem::path& user_folder, std::int64_t now) {
    log::Span span(kDsSecLogTarget, "create_jws");

    json::Writer header;
    header.object([&] {
        header.member("alg", "RS256");
        header.member("typ", "JWT");
        header.member("kid", issuer);
    });
    json::Writer claims;
    claims.object([&] {
        claims.member("iss", issuer);
        claims.member("sub", issuer);
        claims.member("aud", audience);
        // With now = 1000 the message carries "iat" 1000 and "exp" 1900.
        claims.member("exp", now + kJwsLifetimeSeconds);
        claims.member("iat", now);
        claims.key("vrk");
        // Inserted unquoted, so the payload nests as JSON instead of becoming a string; text that
        // is not one valid value would spoil the whole claims object.
        claims.raw(payload_json);
    });

    std::optional<std::string> der =
        ossl::read_key_file(user_folder / std::filesystem::path(security::kDevicePrivDerFile));
    if (!der) return VRKError::DsJweError;
    jws::PKeyPtr key;
    {
        // The inner scope ends once the key is parsed, so the guard runs on the raw DER bytes
        // before signing starts. `der` must not be used after it.
        ossl::WipeOnExit wipe(*der);
        key = jws::load_rsa_private_key_pkcs1_der(*der);
    }
    if (!key) return VRKError::DsJweError;

    std::optional<std::string> token = jws::sign_compact(*key, header.str(), claims.str());
    if (!token) return VRKError::DsJweError;
    return std::move(*token);
}

vrk::Result<std::string> create_jws_from_json(std::string_view issuer, std::string_view audience,
                                              std::string_view payload_json,
                                              const std::filesystem::path& user_folder) {
    return create_jws_from_json(issuer, audience, payload_json, user_folder, jws::unix_now());
}

vrk::Result<std::string> validate_and_parse_jws_json(const std::filesystem::path& user_folder,
                                                     std::string_view jws_text, std::int64_t now) {
    log::Span span(kDsSecLogTarget, "validate_and_parse_jws");

    const std::optional<std::string> pem = ossl::read_key_file(user_folder / std::filesystem::path(kDsPubKeyFile));
    if (!pem) return VRKError::DsCommunicationError;
    const jws::PKeyPtr key = jws::load_rsa_public_key_pem(*pem);
    if (!key) return VRKError::DsCommunicationError;

    // No claim is looked at until the signature over it has verified.
    const std::optional<std::string> payload = jws::verified_payload(*key, jws_text);
    if (!payload) return VRKError::DsCommunicationError;

    const auto members = jws::read_object_members(*payload);
    if (!members) return VRKError::DsCommunicationError;

    const std::optional<std::string_view> exp_text = single_member(*members, "exp");
    // A missing or repeated "exp" carries through as an empty value and is refused below with the
    // unparsable ones. Given the 60-second tolerance, "exp" 1000 still passes at now = 1060 and
    // fails at 1061.
    const std::optional<std::uint64_t> exp = exp_text ? jws::parse_unsigned(*exp_text) : std::nullopt;
    if (!exp || !jws::within_expiry(*exp, now)) return VRKError::DsCommunicationError;

    const std::optional<std::string_view> vrk = single_member(*members, "vrk");
    if (!vrk) return VRKError::DsCommunicationError;
    // Copied, because the view refers to text that is destroyed when this call returns. A string
    // value keeps its JSON quotes.
    return std::string(*vrk);
}

vrk::Result<std::string> validate_and_parse_jws_json(const std::filesystem::path& user_folder,
                                                     std::string_view jws_text) {
    return validate_and_parse_jws_json(user_folder, jws_text, jws::unix_now());
}

}  // namespace vrk::ds
