/*
 * Checks which route the router picks for a method and path, how a scope's guard changes that
 * choice, and which requests get their body streamed. Handlers answer with their own label and the
 * path variables they received, so a response body shows which route ran. Two tests send requests
 * through to a response, while the last only asks for the match and runs no handler. The order of
 * the add calls matters, since several routes overlap on purpose.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::http {
namespace {

// A handler that answers its name and the variables it received.
Handler named(std::string name) {
    // The lambda is a coroutine, so the captured name lives in the closure and not in the
    // coroutine frame. The closure must outlive the awaitable; send meets this by running it to
    // the end while the router is alive.
    return [name](Request&, std::span<const PathSegment> segments) -> boost::asio::awaitable<Response> {
        Response r;
        r.body = name;
        // Uses the raw segment, so escapes show up undecoded: /readers/AB%2FCD gives "one
        // id=AB%2FCD".
        for (const auto& s : segments) r.body += " " + std::string(s.name) + "=" + std::string(s.raw);
        co_return r;
    };
}

Response send(const Router& router, std::string method, std::string target, Headers headers = {}) {
    Request request{std::move(method), std::move(target), std::move(headers), {}};
    return test::run_awaitable(router.route(request));
}

TEST(HttpRouter, FirstMatchInRegistrationOrderWins) {
    Router router;
    router.add("GET", "/readers", named("list"));
    router.add("GET", "/readers/{id}", named("one"));
    // Same method and shape as the route above, differing only in the variable's name, so a reply
    // of "shadowed" would mean that registration order was ignored.
    router.add("GET", "/readers/{other}", named("shadowed"));
    router.add("POST", "/readers/{id}", named("post"));

    // An escaped slash stays inside one segment, while a/b makes two and matches nothing. A
    // trailing slash does not count as an empty id, and letter case matters.
    const struct {
        const char* method;
        const char* target;
        const char* body;  // empty: 404
    } cases[] = {
        {"GET", "/readers", "list"},
        {"GET", "/readers?x=1", "list"},
        {"GET", "/readers/AB%2FCD", "one id=AB%2FCD"},
        {"POST", "/readers/7", "post id=7"},
        {"GET", "/readers/", ""},
        {"GET", "/readers/a/b", ""},
        {"DELETE", "/readers/7", ""},
        {"GET", "/Readers", ""},
        {"GET", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto r = send(router, c.method, c.target);
        if (*c.body) {
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_EQ(r.status, 404u);
            EXPECT_EQ(r.body, "");
            EXPECT_TRUE(r.headers.items.empty());
        }
    }
}

TEST(HttpRouter, ScopeRoutesOnlySeeAdmittedRequests) {
    Router router;
    router.add("GET", "/info", named("info"));
    int guard_calls = 0;
    auto v3 = router.scope("/v3", [&](const Request& r) {
        ++guard_calls;
        return r.headers.first("X-CSRF-Token") == "marker";
    });
    v3.add("GET", "/readers", named("readers"));
    v3.add("GET", "/readers/{id}", named("reader"));

    // The lower-case header name must still satisfy the guard, but its value is compared exactly,
    // so MARKER is refused.
    Headers marked;
    marked.add("x-csrf-token", "marker");
    Headers wrong;
    wrong.add("X-CSRF-Token", "MARKER");

    EXPECT_EQ(send(router, "GET", "/v3/readers", marked).body, "readers");
    EXPECT_EQ(send(router, "GET", "/v3/readers/r1", marked).body, "reader id=r1");
    EXPECT_EQ(send(router, "GET", "/v3/readers").status, 404u);
    EXPECT_EQ(send(router, "GET", "/v3/readers", wrong).status, 404u);
    EXPECT_EQ(send(router, "GET", "/info").body, "info");
    EXPECT_EQ(send(router, "GET", "/readers", marked).status, 404u);
    // The requests above have already raised the count, so it restarts here to measure the
    // unmatched path alone.
    guard_calls = 0;
    send(router, "GET", "/v3/nothing", marked);
    EXPECT_EQ(guard_calls, 0) << "the guard runs only for a request that a scoped route matches";
}

// The server asks before reading any body: the answer follows the route that
// would answer the head, scope guard included.
TEST(HttpRouter, StreamsBodyFollowsTheRouteThatWouldAnswer) {
    Router router;
    router.add("POST", "/files/{name}", named("stream"), Body::streamed);
    router.add("POST", "/files", named("whole"));
    router.add("PUT", "/files/{name}", named("put"));
    auto guarded = router.scope("/v3", [](const Request& r) { return r.headers.has("X-Pass"); });
    guarded.add("POST", "/upload", named("guarded"), Body::streamed);
    // Registered after the scope's route for the same path, so it is reached only once the guard
    // has refused.
    router.add("POST", "/v3/upload", named("fallback"));

    const struct {
        const char* method;
        const char* target;
        bool pass;
        bool streams;
    } cases[] = {
        {"POST", "/files/a.bin", false, true},
        {"POST", "/files/a.bin?x=1", false, true},
        {"POST", "/files", false, false},
        {"PUT", "/files/a.bin", false, false},
        {"POST", "/files/", false, false},
        {"GET", "/nothing", false, false},
        {"POST", "/v3/upload", true, true},
        // Refused by the scope: the unguarded route behind it answers, reading whole.
        {"POST", "/v3/upload", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.pass ? " pass" : ""));
        Headers headers;
        if (c.pass) headers.add("X-Pass", "1");
        const Request head{c.method, c.target, headers, {}};
        EXPECT_EQ(router.match(head).streams_body, c.streams);
    }
}

}  // namespace
}  // namespace vrk::http
