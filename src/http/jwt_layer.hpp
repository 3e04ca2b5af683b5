// The bearer-token layer: every request must carry "authorization: Bearer
// <token>"; the registry's callback routes skip the token check, every other
// token is checked by the validator. Refusals are 401 with
// "www-authenticate: Bearer" and an empty body.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace vrk::http {

struct JwtClaims {
    std::string sub;
    std::string iss;
};

// Answers the claims of a valid token, nothing for an invalid one.
using JwtValidator = std::function<std::optional<JwtClaims>(std::string_view token)>;

// The path prefixes of vrk-api whose requests skip the token check (the
// registry's callbacks); a bearer header is still required.
std::span<const std::string_view> api_jwt_bypass();

// Nothing when the request may pass on; otherwise the refusal. A path that
// begins with one of `bypass` passes with any well-formed bearer header.
std::optional<Response> jwt_check(const Request& request, const JwtValidator& validate,
                                  std::span<const std::string_view> bypass);
inline std::optional<Response> jwt_check(const Request& request, const JwtValidator& validate) {
    return jwt_check(request, validate, api_jwt_bypass());
}

Response jwt_refusal();

}  // namespace vrk::http
