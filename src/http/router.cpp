/*
 * Keeps routes in a flat table and finds the one that answers a request by walking it in
 * registration order. Patterns are split into parts once, when added, with a scope's prefix
 * already in front, so matching compares segment by segment. A search yields a row number; running
 * the route matches that one row again to rebuild its variables. Routes and scopes are only ever
 * appended, which keeps rows and scope indexes valid.
 */
#include "http/router.hpp"

#include <algorithm>
#include <optional>

namespace vrk::http {

namespace {

// "{id}" is a variable named "id"; "{}" is one too, with an empty name.
bool is_variable(std::string_view part) { return part.size() >= 2 && part.front() == '{' && part.back() == '}'; }

std::vector<std::string> pattern_parts(std::string_view pattern) {
    std::vector<std::string> parts;
    for (auto part : split_path(pattern)) parts.emplace_back(part);
    return parts;
}

// Matches the request segments against a route's parts; fills the variables.
bool parts_match(const std::vector<std::string>& parts, const std::vector<std::string_view>& segments,
                 std::vector<PathSegment>& out) {
    if (parts.size() != segments.size()) return false;
    // `match` reuses one vector for all its candidates, so leftovers of a route that failed
    // halfway must go.
    out.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (is_variable(part)) {
            if (segments[i].empty()) return false;
            out.push_back({part.substr(1, part.size() - 2), segments[i]});
        } else if (part != segments[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The segments are views into `path`, whose text must outlive them. "/" gives no segments, while
// "/a/" gives "a" and an empty one, so the two paths "/a" and "/a/" match different patterns.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return segments;
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

void Router::add(std::string method, std::string_view pattern, Handler handler, Body body) {
    add_route(std::move(method), pattern, std::move(handler), -1, body);
}

void Router::Scope::add(std::string method, std::string_view pattern, Handler handler, Body body) {
    router_->add_route(std::move(method), pattern, std::move(handler), static_cast<int>(index_), body);
}

// The returned handle holds this router's address, so the router must stay in place while routes
// are added through it.
Router::Scope Router::scope(std::string_view prefix, Guard guard) {
    scopes_.push_back({pattern_parts(prefix), std::move(guard)});
    return Scope(*this, scopes_.size() - 1);
}

void Router::add_route(std::string method, std::string_view pattern, Handler handler, int scope, Body body) {
    std::vector<std::string> parts;
    // The prefix is copied into the route: scope "/api" with pattern "/x/{id}" is stored as "api",
    // "x", "{id}".
    if (scope >= 0) parts = scopes_[static_cast<std::size_t>(scope)].prefix;
    for (auto& part : pattern_parts(pattern)) parts.push_back(std::move(part));
    routes_.push_back({std::move(method), std::move(parts), std::move(handler), scope, body});
}

RouteMatch Router::match(const Request& head) const {
    const auto segments = split_path(head.path());
    std::vector<PathSegment> variables;
    // One verdict per scope, empty until a route of that scope matches by method and path. A guard
    // thus runs at most once per search, however many of its routes match.
    std::vector<std::optional<bool>> admitted(scopes_.size());
    for (std::size_t row = 0; row < routes_.size(); ++row) {
        const Route& r = routes_[row];
        if (r.method != head.method || !parts_match(r.parts, segments, variables)) continue;
        if (r.scope >= 0) {
            auto& verdict = admitted[static_cast<std::size_t>(r.scope)];
            if (!verdict) verdict = scopes_[static_cast<std::size_t>(r.scope)].guard(head);
            // A refusal only skips this route; a later one, at the root or in another scope, may
            // still answer.
            if (!*verdict) continue;
        }
        return {row, r.body == Body::streamed};
    }
    return {};
}

boost::asio::awaitable<Response> Router::route(Request& request, RouteMatch matched) const {
    if (!matched.row || *matched.row >= routes_.size()) co_return not_found();
    const Route& r = routes_[*matched.row];
    // The variables point into this request's own target, which the head's
    // match may not outlive; reading them from the one route found is no search.
    std::vector<PathSegment> variables;
    if (!parts_match(r.parts, split_path(request.path()), variables)) co_return not_found();
    // Awaiting here keeps `variables` alive in this coroutine's frame until the handler has
    // finished with its span.
    co_return co_await r.handler(request, variables);
}

boost::asio::awaitable<Response> Router::route(Request& request) const {
    const RouteMatch matched = match(request);
    co_return co_await route(request, matched);
}

bool Router::serves_method(std::string_view method) const {
    return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.method == method; });
}

Response Router::not_found() {
    Response r;
    r.status = 404;
    return r;
}

}  // namespace vrk::http
