/*
 * Keeps one process-wide set of allowed web origins behind a mutex. Lists arriving from settings
 * or in encoded form pass through validate_cors_list, while insert_into_cors_set stores its
 * argument unchecked. Request checks and the listing and encoding functions read the same set
 * under its lock, and cors_decode only returns its result, leaving storage to the caller.
 */
#include "commons/utils/cors.hpp"

#include "core/ascii.hpp"

#include <cstdio>
#include <mutex>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "http/cors.hpp"

namespace vrk::commons::utils {

namespace {

constexpr std::string_view kTarget = "vrk_api::commons::utils";

// Every access to `origins` must hold `lock`, which is not recursive: a function already holding
// it must not call another that takes it.
struct CorsSet {
    std::mutex lock;
    std::set<std::string> origins;
};

CorsSet& cors_set() {
    // Created on first use; the language makes this initialisation thread-safe.
    static CorsSet s;
    return s;
}

std::vector<std::string> non_empty_entries() {
    auto& s = cors_set();
    std::lock_guard guard(s.lock);
    std::vector<std::string> out;
    out.reserve(s.origins.size());
    for (const auto& o : s.origins)
        if (!o.empty()) out.push_back(o);
    return out;
}

}  // namespace

std::vector<std::string> validate_cors_list(const std::set<std::string>& origins) {
    log::Span span(kTarget, "validate_cors_list");
    std::vector<std::string> out;
    for (const auto& origin : origins) {
        if (ascii::istarts_with(origin, "https://") || ascii::istarts_with(origin, "http://")) {
            out.push_back(origin);
            continue;
        }
        const auto parsed = url::parse("https://" + origin);
        if (parsed.url) {
            out.push_back("http://" + origin);
            out.push_back("https://" + origin);
        } else {
            std::printf("validate_cors_list::%s\n", parsed.error.c_str());
            std::fflush(stdout);
        }
    }
    return out;
}

bool append_to_cors_set(const std::vector<std::string>& origins) {
    log::Span span(kTarget, "append_to_cors_set");
    if (origins.empty()) return true;
    // Validation runs before the lock is taken, so parsing and printing do not hold up request
    // checks. The temporary set also removes duplicates.
    const auto validated = validate_cors_list(std::set<std::string>(origins.begin(), origins.end()));
    // Leaves the current origins in place when no entry survives.
    if (validated.empty()) return true;
    auto& s = cors_set();
    std::lock_guard guard(s.lock);
    // Clearing and refilling under one lock keeps readers from seeing a half-filled set.
    s.origins.clear();
    for (const auto& o : validated)
        if (!o.empty()) s.origins.insert(o);
    return true;
}

void insert_into_cors_set(std::string origin) {
    auto& s = cors_set();
    std::lock_guard guard(s.lock);
    s.origins.insert(std::move(origin));
}

std::vector<std::string> cors_to_vec() {
    log::Span span(kTarget, "cors_to_vec");
    return non_empty_entries();
}

std::optional<std::string> cors_encode() {
    log::Span span(kTarget, "cors_encode");
    std::string joined;
    {
        auto& s = cors_set();
        std::lock_guard guard(s.lock);
        // Only a set without entries gives nullopt; one holding just an empty string goes on to
        // encode an empty text.
        if (s.origins.empty()) return std::nullopt;
        for (const auto& o : s.origins) {
            if (o.empty()) continue;
            // Testing `joined` and not the position avoids a leading comma when an empty entry was
            // skipped.
            if (!joined.empty()) joined += ',';
            joined += o;
        }
    }
    return base64::encode(joined);
}

std::optional<std::set<std::string>> cors_decode(std::string_view encoded) {
    log::Span span(kTarget, "cors_decode");
    const auto bytes = base64::decode(encoded);
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
    std::set<std::string> pieces;
    std::string_view rest = *bytes;
    while (true) {
        const auto comma = rest.find(',');
        // For "a,b" the first pass takes "a" and leaves "b"; the second finds no comma, so substr
        // takes the remainder and the loop ends. A trailing comma adds an empty piece.
        pieces.emplace(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const auto validated = validate_cors_list(pieces);
    return std::set<std::string>(validated.begin(), validated.end());
}

bool check_cors_origin(std::string_view origin) {
    // Parsed before locking, since this step needs only the argument.
    const auto parsed = http::parse_cors_origin(origin);
    auto& s = cors_set();
    std::lock_guard guard(s.lock);
    return http::origin_matches_any(parsed, s.origins);
}

Result<std::optional<std::string>> get_origin_header(const http::Request& request) {
    log::Span span(kTarget, "get_origin_header");
    const auto value = request.headers.first("Origin");
    // A missing header is a successful result holding nullopt, so callers must check both the
    // result and the optional.
    if (!value) return std::optional<std::string>();
    if (!http::is_visible_header_text(*value)) return VRKError::InvalidInput;
    return std::optional<std::string>(std::string(*value));
}

}  // namespace vrk::commons::utils
