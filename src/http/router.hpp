// Routes requests by method and path. Patterns are matched against the raw
// path split at "/", before any percent-decoding; "{name}" matches one
// non-empty segment. Routes are tried in registration order, the first match
// answers, and a request that matches nothing gets 404 with an empty body.
// The search runs once per request, on its head (`match`), before any byte of
// the body is read; `route` then runs the route it found. A route added with
// `Body::streamed` reads its request body itself (see `Application::match`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vrk::http {

// One matched variable segment: its name in the pattern and the raw text.
struct PathSegment {
    std::string_view name;
    std::string_view raw;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&, std::span<const PathSegment>)>;

// Admits a request into a scope.
using Guard = std::function<bool(const Request&)>;

// How a route's request body reaches its handler: read whole beforehand, or
// streamed through `Request::body_source`.
enum class Body { whole, streamed };

// The route a request's head selects: found by `Router::match` before the body
// is read and handed to `Router::route` with the whole request.
struct RouteMatch {
    // The route's place in its router's registration order; none when no
    // route takes the request.
    std::optional<std::size_t> row;
    // Whether that route reads its body itself (`Body::streamed`).
    bool streams_body = false;
};

class Router {
public:
    // Adds a route at the root. `pattern` starts with "/".
    void add(std::string method, std::string_view pattern, Handler handler, Body body = Body::whole);

    // A prefix whose routes only see requests that the guard admits.
    class Scope {
    public:
        void add(std::string method, std::string_view pattern, Handler handler, Body body = Body::whole);

    private:
        friend class Router;
        Scope(Router& router, std::size_t index) : router_(&router), index_(index) {}
        Router* router_;
        std::size_t index_;
    };
    Scope scope(std::string_view prefix, Guard guard);

    // The route that answers a request with this head: the first in
    // registration order whose method and path match and whose scope, if any,
    // admits it. The scope guards see only the head.
    RouteMatch match(const Request& head) const;

    // Runs the route `match` found for this request's head (same method,
    // target and headers), or answers `not_found` when it found none.
    boost::asio::awaitable<Response> route(Request& request, RouteMatch matched) const;
    // Both steps at once, for a request that came over no connection.
    boost::asio::awaitable<Response> route(Request& request) const;

    // Whether some route answers requests of `method` (compared exactly).
    bool serves_method(std::string_view method) const;

    // 404 with an empty body: the answer for a request no route takes.
    static Response not_found();

private:
    struct Route {
        std::string method;
        std::vector<std::string> parts;  // "{name}" for a variable segment
        Handler handler;
        int scope = -1;  // index into scopes_, or -1 at the root
        Body body = Body::whole;
    };
    struct ScopeEntry {
        std::vector<std::string> prefix;
        Guard guard;
    };

    void add_route(std::string method, std::string_view pattern, Handler handler, int scope, Body body);

    std::vector<Route> routes_;
    std::vector<ScopeEntry> scopes_;
};

// Splits a path at "/" after its leading slash ("/a/b" gives "a", "b").
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace vrk::http
