// The bearer JWT that pages obtain from the Distribution Service: a compact
// RS256 JWS verified with the DS public key of the settings store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "commons/exceptions/vrk_error.hpp"
#include "core/json_reader.hpp"

namespace vrk::security {

// The claims a valid token yields. All three are required; other claims
// ("aud", "nbf", "iat", ...) are ignored.
struct DsAuthClaims {
    std::string sub;
    std::string iss;
    std::uint64_t exp = 0;  // whole seconds since 1970-01-01T00:00:00Z

    static constexpr auto fields() {
        return std::tuple{record::field("sub", &DsAuthClaims::sub), record::field("iss", &DsAuthClaims::iss),
                          record::field("exp", &DsAuthClaims::exp)};
    }
    bool operator==(const DsAuthClaims&) const = default;
};

// Checks a bare compact token (without the "Bearer" word): the header names
// RS256, the signature over "<header>.<payload>" verifies with the DS public
// key (PEM, SubjectPublicKeyInfo or PKCS#1), the payload is a JSON object with
// "sub", "iss" and "exp" (an unsigned integer) each given once, and exp is not
// earlier than now minus 60 seconds. Issuer, audience and not-before are not
// checked. Every failure, an unusable DS key included: JwtParsingError.
// Nothing is logged but the span; the token never is.
vrk::Result<DsAuthClaims> validate_and_parse_jwt(std::string_view token);

// The same at the given time (seconds since the epoch).
vrk::Result<DsAuthClaims> validate_and_parse_jwt(std::string_view token, std::int64_t now);

}  // namespace vrk::security
