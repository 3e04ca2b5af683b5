// The CORS layer of the HTTP application: answers preflight requests itself,
// refuses requests from origins that may not call the API, and adds the CORS
// answer headers to what the inner layers answer for an allowed origin.
//
// Which origins are allowed is not decided here: the layer asks a predicate
// (the application passes the check against the settings store's CORS origin
// set). The rules for comparing one origin with one entry of that set live
// here, so the check itself is a lock and a loop.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"
#include "http/message.hpp"

namespace vrk::http {

// Decides for the value of a request's Origin header whether that origin may
// call the API.
using CorsOriginPredicate = std::function<bool(std::string_view origin)>;

struct CorsPolicy {
    // The HTTPS application also admits "strict-transport-security" as a
    // request header; the plain HTTP one does not.
    bool https = true;
    // An empty predicate allows no origin.
    CorsOriginPredicate origin_allowed;
    // Whether some route serves a method: a preflight asking for one that no
    // route serves is refused like an unknown method. Empty: every method of
    // cors_allowed_methods() counts as served.
    std::function<bool(std::string_view method)> method_served;
    // Off: an OPTIONS request is a preflight only when its
    // "access-control-request-method" names a method; any other OPTIONS is
    // routed like every request. On: every OPTIONS request is a preflight,
    // and one whose method header is missing or names no method is refused.
    bool every_options_is_preflight = false;
    // Off: a successful preflight lists every method of cors_allowed_methods()
    // in Access-Control-Allow-Methods; on: only those some route serves.
    bool lists_served_methods_only = false;
};

// Added to every answer that carries CORS headers and to an origin refusal;
// an existing "vary" value is extended with ", " and this text.
inline constexpr std::string_view kCorsVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
    "Access-Control-Allow-Private-Network";

// The nine methods a preflight may ask for.
const std::vector<std::string_view>& cors_allowed_methods();

// The request headers a preflight may ask for, in lower case: 25 names for
// HTTPS, 24 for HTTP.
const std::vector<std::string_view>& cors_allowed_headers(bool https);

// What the layer decided before the inner layers run.
struct CorsDecision {
    // Set: the layer answers the request itself (preflight answer or
    // refusal); the request goes no further.
    std::optional<Response> answer;
    // Set when the request carried an allowed Origin: the value to echo into
    // the inner layers' answer.
    std::optional<std::string> allowed_origin;
    // The request carried "access-control-request-private-network".
    bool private_network = false;
};

// Runs before the inner layers. A request with an empty `answer` is passed on.
CorsDecision cors_before(const CorsPolicy& policy, const Request& request);

// Runs on the inner layers' answer to a request that `cors_before` passed on:
// for an allowed Origin, sets "access-control-allow-origin",
// "access-control-allow-credentials", "access-control-allow-private-network"
// (when asked for) and extends "vary". Without an Origin it changes nothing.
void cors_after(const CorsDecision& decision, Response& response);

// Whether `origin` (an Origin value parsed as an absolute URL, absent when it
// did not parse) matches one entry of the CORS origin set. The entry's host
// is a pattern: "*" matches any run of characters, "?" exactly one.
bool matches_cors_entry(const std::optional<url::Url>& origin, std::string_view entry);

// Whole-text wildcard match: "*" any run (also empty), "?" one character,
// every other character itself.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// An Origin header value prepared for matching: absent when it is not header
// text (visible ASCII, blanks, tabs) or not an absolute URL.
std::optional<url::Url> parse_cors_origin(std::string_view origin);

// True at the first entry that `origin` matches; false for an empty set or
// an absent origin. The caller holds whatever lock guards `entries`.
bool origin_matches_any(const std::optional<url::Url>& origin, const std::set<std::string>& entries);

}  // namespace vrk::http
