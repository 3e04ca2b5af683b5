// The bearer-token layer: every request must carry "authorization: Bearer
// <token>"; the registry's callback routes skip the token check, every other
// token is checked by the validator. Refusals are 401 with
// "www-authenticate: Bearer" and an empty body.
#pragma once

#include <functional>
#include <optional>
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

// Nothing when the request may pass on; otherwise the refusal.
std::optional<Response> jwt_check(const Request& request, const JwtValidator& validate);

Response jwt_refusal();

}  // namespace vrk::http
