/*
 * Checks a request's bearer header in a fixed order: the header's form, then the bypass prefixes,
 * then the token itself. A malformed header is therefore refused on every path, and the validator
 * is not called for bypassed ones.
 */
#include "http/jwt_layer.hpp"

#include <cstdio>
#include <mutex>

namespace vrk::http {

namespace {

// Paths of the registry's callbacks, which pass with any well-formed bearer header.
constexpr std::string_view kBypass[] = {"/clipboard", "/event/ds-ping/clipboard", "/event/ds-ping", "/ru/"};

// Each write to standard output stays whole.
void print(std::string_view text) {
    // One lock shared by all callers; the flush happens under it too.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Response jwt_refusal() {
    Response r;
    r.status = 401;
    r.headers.set("www-authenticate", "Bearer");
    return r;
}

std::span<const std::string_view> api_jwt_bypass() { return kBypass; }

std::optional<Response> jwt_check(const Request& request, const JwtValidator& validate,
                                  std::span<const std::string_view> bypass) {
    const auto header = request.headers.first("authorization");
    // Eight is the length of "Bearer " plus at least one character of token.
    if (!header || header->size() < 8 || !is_visible_ascii(*header)) return jwt_refusal();
    const auto space = header->find(' ');
    // The scheme is case-sensitive. Without a space the whole header is compared, and at eight or
    // more characters it cannot equal "Bearer".
    if (header->substr(0, space) != "Bearer") return jwt_refusal();
    const auto token = space == std::string_view::npos ? std::string_view() : header->substr(space + 1);

    std::string_view path = request.path();
    if (path.empty()) path = "/";
    for (const auto prefix : bypass) {
        if (path.starts_with(prefix)) return std::nullopt;
    }

    const auto claims = validate(token);
    if (!claims) {
        print("VRK Error");
        return jwt_refusal();
    }
    print("[JWT::CLAIM::SUB] => " + claims->sub + "\n[JWT::CLAIM::ISS] => " + claims->iss + "\n");
    return std::nullopt;
}

}  // namespace vrk::http
