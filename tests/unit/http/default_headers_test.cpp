/*
 * Checks which headers add_default_headers appends to a Response, in what order, and which it
 * leaves to the handler. Each test fills a Response by hand, runs the layer and compares the whole
 * flattened header list, so a missing, extra, reordered or respelled header fails. The boolean
 * argument decides whether strict-transport-security is among the candidates.
 */
#include "http/default_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrk::http {
namespace {

// Keeps order, duplicates and the case of names, so "EXPIRES" and "expires" compare as different
// lines.
std::vector<std::string> lines(const Response& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers.items) out.push_back(h.name + ": " + h.value);
    return out;
}

// The handler's content-type stays in front; the six defaults follow it.
TEST(DefaultHeaders, HttpsAddsSixInOrder) {
    Response r;
    r.headers.add("content-type", "application/json");
    add_default_headers(r, true);
    EXPECT_EQ(lines(r), (std::vector<std::string>{
                            "content-type: application/json",
                            "strict-transport-security: max-age=63072000; preload",
                            "content-security-policy: DENY",
                            "referrer-policy: strict-origin-when-cross-origin",
                            "pragma: no-cache",
                            "cache-control: no-cache,no-store,max-age=0",
                            "expires: -1",
                        }));
}

TEST(DefaultHeaders, HttpLeavesOutStrictTransportSecurity) {
    Response r;
    add_default_headers(r, false);
    EXPECT_EQ(lines(r), (std::vector<std::string>{
                            "content-security-policy: DENY",
                            "referrer-policy: strict-origin-when-cross-origin",
                            "pragma: no-cache",
                            "cache-control: no-cache,no-store,max-age=0",
                            "expires: -1",
                        }));
}

TEST(DefaultHeaders, HeadersTheHandlerSetAreKept) {
    Response r;
    // Mixed-case names: the layer has to ignore case when it looks for a header, or a lowercase
    // twin would be appended. Three of the six defaults are present here, so just the other three
    // are added.
    r.headers.add("Cache-Control", "max-age=60");
    r.headers.add("EXPIRES", "Thu, 01 Jan 2099 00:00:00 GMT");
    r.headers.add("Strict-Transport-Security", "max-age=1");
    add_default_headers(r, true);
    EXPECT_EQ(lines(r), (std::vector<std::string>{
                            "Cache-Control: max-age=60",
                            "EXPIRES: Thu, 01 Jan 2099 00:00:00 GMT",
                            "Strict-Transport-Security: max-age=1",
                            "content-security-policy: DENY",
                            "referrer-policy: strict-origin-when-cross-origin",
                            "pragma: no-cache",
                        }));
    // Applying the layer twice changes nothing.
    const auto once = lines(r);
    add_default_headers(r, true);
    EXPECT_EQ(lines(r), once);
}

}  // namespace
}  // namespace vrk::http
