/*
 * Connects module route tables to the HTTP router and supplies the request checks and log lines
 * that the route templates rely on. At start, mount walks a module's rows and route_handler builds
 * each handler, adding a client marker check where the row asks for one. While serving, the JSON
 * extractor calls json_body_precheck before it parses, and the detail functions record extraction
 * failures, exceptions and cancellations.
 */
#include "gen_api/route.hpp"

#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "core/ascii.hpp"
#include "core/http_token.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"

namespace vrk::gen_api {

bool is_json_content_type(std::string_view content_type) {
    // Drops parameters before matching: "application/problem+json; charset=utf-8" leaves
    // "application/problem+json", whose subtype ends in "+json". Without a ';', find gives npos
    // and substr keeps the whole text. The part before the slash need only be a token, so
    // "text/json" is accepted too.
    const auto essence = http_token::trim_ows(content_type.substr(0, content_type.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = essence.substr(0, slash);
    const auto subtype = essence.substr(slash + 1);
    if (!http_token::is_token(type) || !http_token::is_token(subtype)) return false;
    return ascii::iequals(subtype, "json") || ascii::iends_with(subtype, "+json");
}

std::optional<std::string> json_body_precheck(const http::Request& request, const JsonConfig& config) {
    const auto type = request.headers.first("content-type");
    if (!type) return std::string("Content type error");
    if (!is_json_content_type(*type)) return std::string("Content type error");
    // The flag is tested besides the stored size, so a body marked too large is refused whatever
    // its buffer holds. A body of exactly the limit passes: by default 2000 * 1024 = 2,048,000
    // bytes.
    if (request.body_too_large || request.body.size() > config.limit) {
        return "JSON payload is larger than allowed (limit: " + std::to_string(config.limit) + " bytes)";
    }
    return std::nullopt;
}

void detail::log_extractor_failure(std::string_view kind, const http::Request& request) {
    log::event("http::extract", log::Level::Debug,
               "Failed during " + std::string(kind) + " extractor deserialization. Request path: " +
                   log::quoted(core::logged_page_text(request.path())));
}

// Only logs; the caller then answers with the route's on_exception error.
void detail::log_handler_exception(const RouteInfo& route, std::string_view what) {
    log::event(route.target, log::Level::Error,
               "Handler " + std::string(route.name) + " failed: " + core::logged_page_text(what),
               {{"route", log::quoted(std::string(route.method) + " " + std::string(route.pattern))}});
}

// The caller rethrows after this line, so no error answer is built.
void detail::log_handler_cancelled(const RouteInfo& route) {
    log::event(route.target, log::Level::Debug, "Handler " + std::string(route.name) + " cancelled: the client has gone",
               {{"route", log::quoted(std::string(route.method) + " " + std::string(route.pattern))}});
}

bool has_client_marker(const http::Request& request, std::string_view marker) {
    const auto value = request.headers.first("X-CSRF-Token");
    // The order matters: the sizes must be equal before CRYPTO_memcmp, which reads marker.size()
    // bytes from both sides. Its running time does not depend on where the bytes differ.
    return !marker.empty() && value && value->size() == marker.size() &&
           CRYPTO_memcmp(value->data(), marker.data(), marker.size()) == 0;
}

http::Handler route_handler(const Module& module, const Route& row, const AppDataHandle& data) {
    // A row's own log target wins over the module's. RouteInfo holds views, so the text of the
    // tables must live as long as the handler.
    const RouteInfo info{row.method, row.pattern, row.name, row.target.empty() ? module.target : row.target,
                         row.on_exception};
    http::Handler inner = row.make(data, info);
    if (!row.marker_required) return inner;
    // Checked before anything of the request is read.
    return [inner = std::move(inner), data](http::Request& request, std::span<const PathSegment> segments)
               -> boost::asio::awaitable<http::Response> {
        // Capturing the shared data handle keeps the marker alive for as long as the router holds
        // this handler.
        if (!has_client_marker(request, data->client_marker)) co_return http::Router::not_found();
        auto call = inner(request, segments);
        co_return co_await std::move(call);
    };
}

void mount(const Module& module, http::Router& root, http::Router::Scope& v3, const AppDataHandle& data) {
    for (const Route& row : module.routes) {
        // Any mount value other than root goes to the "/v3" scope. The row's body mode is passed
        // along so that the router knows whether the handler streams the body itself.
        if (module.mount == Mount::root) {
            root.add(std::string(row.method), row.pattern, route_handler(module, row, data), row.body);
        } else {
            v3.add(std::string(row.method), row.pattern, route_handler(module, row, data), row.body);
        }
    }
}

http::Response json_error_handler(std::string_view) {
    // The reader's "JSON error: <why>" stays with the failure: the page gets
    // the same answer for every cause, and no line of its own is logged
    // (error_response logs the answer).
    return error_response(VRKError::JsonError);
}

}  // namespace vrk::gen_api
