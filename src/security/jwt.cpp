/*
 * Turns a bearer token into its claims in steps that each end in the same JwtParsingError, so a
 * caller cannot tell which check failed. The overload without a time passes the current one on.
 */
#include "security/jwt.hpp"

#include <optional>

#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "security/jws_core.hpp"

namespace vrk::security {
namespace {

constexpr std::string_view kLogTarget = "vrk_api::security::sec";

}  // namespace

vrk::Result<DsAuthClaims> validate_and_parse_jwt(std::string_view token) {
    return validate_and_parse_jwt(token, jws::unix_now());
}

vrk::Result<DsAuthClaims> validate_and_parse_jwt(std::string_view token, std::int64_t now) {
    log::Span span(kLogTarget, "validate_and_parse_jwt");

    // The key is fetched and parsed on each call, so nothing parsed is kept here between tokens.
    const std::string pem = commons::utils::get_ds_pub_key();
    const jws::PKeyPtr key = jws::load_rsa_public_key_pem(pem);
    if (!key) return VRKError::JwtParsingError;

    const std::optional<std::string> payload = jws::verified_payload(*key, token);
    if (!payload || !jws::starts_as_object(*payload)) return VRKError::JwtParsingError;

    // Claims are read only from a payload whose signature has verified; the expiry comes last
    // because it needs the parsed exp.
    auto claims = json::read_record<DsAuthClaims>(*payload);
    if (!claims || !jws::within_expiry(claims->exp, now)) return VRKError::JwtParsingError;
    return std::move(claims).value();
}

}  // namespace vrk::security
