/*
 * Fills in missing response headers from a fixed table, in table order.
 */
#include "http/default_headers.hpp"

#include <array>
#include <string_view>

namespace vrk::http {

namespace {

struct DefaultHeader {
    std::string_view name;
    std::string_view value;
    bool https_only;
};

// 63072000 seconds are two years.
constexpr std::array<DefaultHeader, 6> kDefaults = {{
    {"strict-transport-security", "max-age=63072000; preload", true},
    {"content-security-policy", "DENY", false},
    {"referrer-policy", "strict-origin-when-cross-origin", false},
    {"pragma", "no-cache", false},
    {"cache-control", "no-cache,no-store,max-age=0", false},
    {"expires", "-1", false},
}};

}  // namespace

void add_default_headers(Response& response, bool https) {
    for (const auto& header : kDefaults) {
        if (header.https_only && !https) continue;
        // A handler that sets its own "cache-control" keeps it, and a second call on the same
        // response adds nothing. The check is by name only, whatever the existing value is.
        if (response.headers.has(header.name)) continue;
        response.headers.add(std::string(header.name), std::string(header.value));
    }
}

}  // namespace vrk::http
