/*
 * Handles cross-origin requests in two steps around the inner layers. cors_before either fills in
 * an answer, which ends the request there, or records the allowed origin in a CorsDecision, from
 * which cors_after later writes the answer headers. A preflight is checked for origin, then
 * method, then requested headers, and the first failure picks the refusal text. The functions at
 * the end are the matching rules an origin predicate can be built on: parse the origin once, then
 * compare it with each pattern entry. The method and header lists are built on first use and only
 * read afterwards.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <iterator>

#include "core/http_token.hpp"

namespace vrk::http {

namespace {

// Refusal texts: each is sent as the whole body of a 400 answer, so a client can tell from it
// which check failed.
constexpr std::string_view kNoOrigin = "Request header `Origin` is required but was not provided";
constexpr std::string_view kOriginNotAllowed = "Origin is not allowed to make this request";
constexpr std::string_view kNoMethod = "Request header `Access-Control-Request-Method` is required but is missing";
constexpr std::string_view kMethodNotAllowed = "Requested method is not allowed";
constexpr std::string_view kBadRequestHeaders =
    "Request header `Access-Control-Request-Headers` has an invalid value";
constexpr std::string_view kHeadersNotAllowed = "One or more request headers are not allowed";

constexpr std::string_view kRequestMethod = "access-control-request-method";
constexpr std::string_view kRequestHeaders = "access-control-request-headers";
constexpr std::string_view kRequestPrivateNetwork = "access-control-request-private-network";

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kAllowMethods = "access-control-allow-methods";
constexpr std::string_view kAllowHeaders = "access-control-allow-headers";
constexpr std::string_view kAllowPrivateNetwork = "access-control-allow-private-network";
constexpr std::string_view kAllowCredentials = "access-control-allow-credentials";

// The order here is the order clients see, since join() writes the list into
// access-control-allow-headers. The count is 18 names, one more for HTTPS, then 6: 25 or 24. The
// views point at string literals, so the vector owns no text.
std::vector<std::string_view> make_allowed_headers(bool https) {
    std::vector<std::string_view> names = {
        "authorization",
        "accept",
        "referer",
        "cache-control",
        "pragma",
        "user-agent",
        "origin",
        "access-control-request-headers",
        "access-control-request-method",
        "accept-language",
        "access-control-allow-headers",
        "access-control-allow-methods",
        "access-control-allow-origin",
        "access-control-allow-credentials",
        "content-type",
        "content-length",
        "content-security-policy",
        "referrer-policy",
    };
    if (https) names.push_back("strict-transport-security");
    for (std::string_view n : {"x-vrk-billing-tag", "access-control-request-private-network", "x-csrf-token",
                               "x-xsrf-token", "x-pace-can", "x-pace-pin"})
        names.push_back(n);
    return names;
}

std::string join(const std::vector<std::string_view>& items) {
    std::string out;
    for (std::string_view item : items) {
        // The separator goes before each item but the first, so {"GET", "POST"} gives "GET, POST"
        // and an empty list gives an empty string.
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

void extend_vary(Headers& headers) {
    const auto existing = headers.first("vary");
    // The new value is a string of its own before set() changes the header that `existing` was
    // read from. Names are not merged: "Origin" already present in the old value appears twice
    // afterwards.
    std::string value = existing ? std::string(*existing) + ", " + std::string(kCorsVary) : std::string(kCorsVary);
    headers.set("vary", std::move(value));
}

Response refusal(std::string_view text) {
    Response response;
    response.status = 400;
    response.body = std::string(text);
    return response;
}

enum class HeadersCheck { ok, invalid, not_allowed };

// The value of "access-control-request-headers": names separated by commas,
// each trimmed of blanks; every one must be a header name from the list.
HeadersCheck check_requested_headers(std::string_view value, bool https) {
    if (!is_visible_header_text(value)) return HeadersCheck::invalid;
    const auto& allowed = cors_allowed_headers(https);
    // An unlisted name does not end the loop, because a malformed name further on must still win:
    // "x-foo, b@d" is invalid, not merely not_allowed.
    bool all_allowed = true;
    while (true) {
        // For "accept, x-csrf-token" the comma is at 6, so the name is "accept" and
        // remove_prefix(7) leaves " x-csrf-token". The next round finds no comma, substr takes the
        // whole rest, and the loop ends after checking it.
        const auto comma = value.find(',');
        const std::string_view name = http_token::trim_ows(value.substr(0, comma));
        if (!http_token::is_token(name)) return HeadersCheck::invalid;
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&](std::string_view a) { return header_name_equals(a, name); });
        if (!known) all_allowed = false;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return all_allowed ? HeadersCheck::ok : HeadersCheck::not_allowed;
}

// The Origin value is echoed into answers: only visible ASCII can be allowed.
bool origin_is_allowed(const CorsPolicy& policy, std::string_view origin) {
    // The predicate is tested before the call because calling an empty std::function throws; with
    // none set, the answer is simply no.
    return is_visible_ascii(origin) && policy.origin_allowed && policy.origin_allowed(origin);
}

bool is_preflight(const CorsPolicy& policy, const Request& request) {
    if (request.method != "OPTIONS") return false;
    if (policy.every_options_is_preflight) return true;
    // Any token counts here, even an unknown method such as "FOO": the request is then a
    // preflight, and preflight() refuses it instead of the router seeing it.
    const auto method = request.headers.first(kRequestMethod);
    return method && http_token::is_token(*method);
}

Response preflight(const CorsPolicy& policy, const Request& request) {
    const auto origin = request.headers.first("origin");
    if (!origin) return refusal(kNoOrigin);
    if (!origin_is_allowed(policy, *origin)) return refusal(kOriginNotAllowed);
    const auto method = request.headers.first(kRequestMethod);
    if (!method) return refusal(kNoMethod);
    const auto& methods = cors_allowed_methods();
    // The comparison is exact, so "get" is refused. method_served is asked only about methods that
    // are in the list, as the first test short-circuits.
    if (std::find(methods.begin(), methods.end(), *method) == methods.end() ||
        (policy.method_served && !policy.method_served(*method)))
        return refusal(kMethodNotAllowed);
    // A preflight without this header asks for no extra headers and goes straight on to the
    // answer.
    if (const auto names = request.headers.first(kRequestHeaders)) {
        switch (check_requested_headers(*names, policy.https)) {
            case HeadersCheck::invalid: return refusal(kBadRequestHeaders);
            case HeadersCheck::not_allowed: return refusal(kHeadersNotAllowed);
            case HeadersCheck::ok: break;
        }
    }
    Response response;
    response.status = 200;
    // The origin itself is echoed rather than "*", since browsers reject the wildcard on requests
    // with credentials, which this answer allows below.
    response.headers.add(std::string(kAllowOrigin), std::string(*origin));
    // Without method_served there is nothing to filter by, so the full list is sent even when the
    // flag is on. If only GET and POST are served, the value is "GET, POST".
    if (policy.lists_served_methods_only && policy.method_served) {
        std::vector<std::string_view> served;
        std::copy_if(methods.begin(), methods.end(), std::back_inserter(served), policy.method_served);
        response.headers.add(std::string(kAllowMethods), join(served));
    } else {
        response.headers.add(std::string(kAllowMethods), join(methods));
    }
    response.headers.add(std::string(kAllowHeaders), join(cors_allowed_headers(policy.https)));
    // Only the header's presence counts; its value is not read.
    if (request.headers.has(kRequestPrivateNetwork))
        response.headers.add(std::string(kAllowPrivateNetwork), "true");
    response.headers.add(std::string(kAllowCredentials), "true");
    response.headers.add("vary", std::string(kCorsVary));
    return response;
}

bool is_ip_literal(std::string_view host) {
    // The URL parser serialises IPv6 in brackets and turns every host that
    // ends in a number into dotted-decimal IPv4; a domain never consists of
    // digits and dots alone.
    if (!host.empty() && host.front() == '[') return true;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

const std::vector<std::string_view>& cors_allowed_methods() {
    static const std::vector<std::string_view> methods = {"GET",     "POST",  "PUT",   "DELETE", "HEAD",
                                                          "OPTIONS", "CONNECT", "PATCH", "TRACE"};
    return methods;
}

const std::vector<std::string_view>& cors_allowed_headers(bool https) {
    // Both lists are built on the first call, whichever is asked for, and live until the program
    // ends, so callers may keep the reference.
    static const std::vector<std::string_view> with_hsts = make_allowed_headers(true);
    static const std::vector<std::string_view> without_hsts = make_allowed_headers(false);
    return https ? with_hsts : without_hsts;
}

CorsDecision cors_before(const CorsPolicy& policy, const Request& request) {
    CorsDecision decision;
    if (is_preflight(policy, request)) {
        decision.answer = preflight(policy, request);
        return decision;
    }
    const auto origin = request.headers.first("origin");
    // Neither optional is set here: the request passes on and cors_after leaves its answer alone.
    if (!origin) return decision;
    if (!origin_is_allowed(policy, *origin)) {
        decision.answer = refusal(kOriginNotAllowed);
        // The refusal depends on the Origin header, so vary keeps a cache from reusing it for
        // another origin.
        extend_vary(decision.answer->headers);
        return decision;
    }
    // Copied, because the decision is used again after the inner layers have run and must not
    // depend on the request's header text.
    decision.allowed_origin = std::string(*origin);
    decision.private_network = request.headers.has(kRequestPrivateNetwork);
    return decision;
}

void cors_after(const CorsDecision& decision, Response& response) {
    if (!decision.allowed_origin) return;
    // Uses set() where preflight() uses add(), since this response comes from the inner layers and
    // may already carry these headers.
    response.headers.set(kAllowOrigin, *decision.allowed_origin);
    response.headers.set(kAllowCredentials, "true");
    if (decision.private_network) response.headers.set(kAllowPrivateNetwork, "true");
    extend_vary(response.headers);
}

bool wildcard_matches(std::string_view pattern, std::string_view text) {
    // Greedy scan that remembers the last "*": on a mismatch the star takes
    // one more character and the rest is retried from there. Each text
    // position is retried at most once per star, so the work stays
    // proportional to pattern length times text length.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison; otherwise a "*" in the text would use
        // up the pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // With "a*bc" and "abbc" the star first takes nothing, "b" matches, then "c" meets the
            // second "b". The star now takes one "b", matching resumes at text position 2, and
            // "bc" fits. star_text only grows, so the loop ends.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars match an empty run, so "ab*" accepts "ab", but any other leftover fails:
    // "ab?" rejects "ab".
    return p == pattern.size();
}

bool matches_cors_entry(const std::optional<url::Url>& origin, std::string_view entry) {
    if (!origin || origin->host.empty()) return false;
    const auto parsed = url::parse(entry);
    if (!parsed.url) return false;
    const url::Url& allowed = *parsed.url;
    if (allowed.scheme != origin->scheme) return false;
    // Addresses never match, not even identical ones, and this runs before the wildcard so that a
    // pattern such as "*" cannot take in an address.
    if (is_ip_literal(allowed.host) || is_ip_literal(origin->host)) return false;
    // An entry without a port admits every port. One with port 8443 needs that same port in the
    // origin.
    if (allowed.port && origin->port != allowed.port) return false;
    return wildcard_matches(allowed.host, origin->host);
}

std::optional<url::Url> parse_cors_origin(std::string_view origin) {
    if (!is_visible_ascii(origin)) return std::nullopt;
    // Parsing is kept apart from matching so that the origin is parsed once, however many entries
    // it is compared with.
    return url::parse(origin).url;
}

bool origin_matches_any(const std::optional<url::Url>& origin, const std::set<std::string>& entries) {
    // Saves parsing the entries: matches_cors_entry would return false for each of them anyway.
    if (!origin) return false;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return matches_cors_entry(origin, entry); });
}

}  // namespace vrk::http
