/*
 * Runs jwt_check over a table of request targets and Authorization values, with a token check that
 * accepts one word. An empty optional means the request may go on; a Response is the refusal to
 * send. Each case also captures stdout, because the printed text shows how far the check got.
 */
#include <gtest/gtest.h>

#include "http/jwt_layer.hpp"

namespace vrk::http {
namespace {

// Accepts exactly the token "good".
std::optional<JwtClaims> accept_good(std::string_view token) {
    if (token == "good") return JwtClaims{"the-subject", "the-issuer"};
    return std::nullopt;
}

// A missing authorization adds no header at all, which is a different case from an empty value.
std::optional<Response> check(std::string target, std::optional<std::string> authorization) {
    Request r{"GET", std::move(target), {}, {}};
    if (authorization) r.headers.add("Authorization", *authorization);
    return jwt_check(r, accept_good);
}

void expect_refused(const std::optional<Response>& r) {
    // Ends this helper before an empty optional is dereferenced; the calling loop goes on to its
    // next case.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->headers.first("www-authenticate"), "Bearer");
    EXPECT_EQ(r->body, "");
}

TEST(JwtLayer, HeaderChecksComeBeforeEverything) {
    const struct {
        // Bypass targets match by prefix from the start of the path: "/clipboardx" passes, while
        // "/v3/clipboard" goes on to the token check.
        const char* target;
        std::optional<std::string> authorization;
        bool passes;
        // Empty means the token was not checked: refused earlier, or let through by the bypass
        // list.
        const char* printed;
    } cases[] = {
        {"/info", std::nullopt, false, ""},
        {"/ru/123", std::nullopt, false, ""},
        {"/info", "bearer good", false, ""},
        {"/info", "Bearer ", false, ""},          // 7 bytes: refused without a token check
        {"/info", "Bearer  ", false, "VRK Error"},  // 8 bytes: the token " " is checked
        {"/info", "Bearer good", true, "[JWT::CLAIM::SUB] => the-subject\n[JWT::CLAIM::ISS] => the-issuer\n"},
        {"/info", "Bearer bad", false, "VRK Error"},
        {"/info", "Bearer\tgood", false, ""},
        {"/info", "Bearer g\xC3\xA9od", false, ""},
        // A tab is no visible ASCII: refused before the bypass list is looked at.
        {"/ru/123", "Bearer any\tthing", false, ""},
        {"/info", "Bearer go\tod", false, ""},
        {"/ru/123", "Bearer any\x7Fthing", false, ""},
        {"/ru/123", "Bearer anything", true, ""},
        {"/ru", "Bearer anything", false, "VRK Error"},
        {"/event/ds-ping/anything", "Bearer anything", true, ""},
        {"/clipboardx", "Bearer anything", true, ""},
        {"/v3/clipboard", "Bearer anything", false, "VRK Error"},
        {"/ru/1?x=2", "Bearer x", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.authorization.value_or("<none>"));
        // One capture at a time is allowed, so every start is paired with a fetch before the next
        // case.
        testing::internal::CaptureStdout();
        const auto r = check(c.target, c.authorization);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        if (c.passes) {
            EXPECT_FALSE(r.has_value());
        } else {
            expect_refused(r);
        }
    }
}

}  // namespace
}  // namespace vrk::http
