// The route frame. A module is a table of routes; each row names the method,
// the path pattern, the handler and the handler's name (its log span):
//
//     awaitable<Result<Reader>> reader_by_id(Ctx& ctx, Path<ReaderByIdPath> path);
//
//     constexpr Route kRoutes[] = {
//         route<readers>("GET", "/readers", "readers"),
//         route<reader_by_id>("GET", "/readers/{id}", "reader_by_id"),
//     };
//     constexpr Module kModule{"readers", kTarget, Mount::v3, kRoutes};
//
// The frame takes what the handler declares from the request, in declaration
// order: a path record (`Path<T>`), a query record (`Query<T>`), a JSON body
// (`Json<T>`). A failed extraction is answered at once and the handler never
// runs: a path record with the framework's 404 text, a query record with 400
// "Query deserialize error: ...", a body with the JsonError answer. Then the
// handler's span opens (module target, handler name, INFO), the declared
// content rules run (`Checked<...>`: a broken rule answers InvalidInput) and
// the handler runs.
//
// A handler answers `Result<T>`: a value is answered as the signed 200
// envelope (an absent `std::optional` value as {"success":true}) inside the
// handler's span, an error (a broken content rule too) through its error
// answer once the handler's span has closed, so the error line stands in the
// span `error_response` alone. `Result<Raw>` answers a
// response as it stands, `Result<void>` an empty 200. An exception that
// escapes the handler is logged at ERROR with the route and answered with the
// route's declared error (VRKGenericError unless the row says otherwise); the
// worker goes on serving. A handler cancelled because its client has gone
// (terminal cancellation of the request's task: its card call ends at once and
// the next await throws operation_aborted) is no failure: it is logged at
// DEBUG and the cancellation goes on to the server, which answers nobody.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "commons/ds_settings.hpp"
#include "gen_api/gen_state/launcher_state.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/response.hpp"
#include "core/log.hpp"
#include "core/json_reader.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "http/router.hpp"

namespace vrk::gen_api {

// The rules for JSON request bodies: a JSON media type and at most `limit` bytes.
struct JsonConfig {
    std::size_t limit = 2000 * 1024;
};

// The application data that every worker's handlers share.
struct AppData {
    AppStateHandle app_state;
    SharedAppStateHandle shared;
    JsonConfig json;
    // The folder of the device key files and the other state files.
    std::filesystem::path user_folder{};
    // vrk-api runs in debug mode: the debug-only routes answer.
    bool debug = false;
    // The file-exchange feature is on: "nofilex.vrk" was absent at start-up.
    bool file_exchange = true;
    // The kind of operating system the code paths follow.
    PlatformKind platform = PlatformKind::Linux;
    // The value that the "X-CSRF-Token" header of a guarded request carries.
    std::string client_marker{};
    // The operating-system name of this build ("linux").
    std::string os_name{};
    // The DNS name of this API (--dns).
    std::string dns_name{};
    // The Distribution Service settings; present exactly in online mode.
    std::optional<commons::DsSettings> ds{};
    // Consent is optional (--optional.consent).
    bool optional_consent = false;
    // "dev", "acc" or "prod" (--env).
    std::string environment{"prod"};
    // The launcher settings (the DS flows started by a request read them).
    LauncherState launcher{};
    // The module names /info lists, in its order.
    std::vector<std::string> info_modules{};
};
using AppDataHandle = std::shared_ptr<const AppData>;

// Whether the request's first "X-CSRF-Token" value is the client marker
// (compared in constant time). An empty marker admits nothing.
bool has_client_marker(const http::Request& request, std::string_view marker);

// What a handler receives besides its extracted records.
struct Ctx {
    http::Request& request;
    const AppData& app;
    // The log target of the route's handler span, for the lines that shared
    // code writes on the route's behalf.
    std::string_view target{};
};

template <class T>
struct Path {
    T value;
};
template <class T>
struct Query {
    T value;
};
template <class T>
struct Json {
    T value;
};
// An extracted record whose content rules (`validate(const T&)`) the frame
// checks before the handler runs: `Checked<Json<SignRequest>>`.
template <class E>
struct Checked : E {};

// An answer that does not go into the envelope.
struct Raw {
    http::Response response;
};

// Whether the content type names JSON: subtype "json" or a "+json" suffix.
bool is_json_content_type(std::string_view content_type);

// Answers an unreadable JSON body with the error answer of JsonError, the same
// for every cause: "JSON error: <why>" stays inside the server, never sent to
// the page and not logged apart from the answer's own line.
http::Response json_error_handler(std::string_view why);

// Checks the content type and size of the body; the failure text, if any.
std::optional<std::string> json_body_precheck(const http::Request& request, const JsonConfig& config);

// ---------------------------------------------------------------- module tables

// Where a module's routes hang: at the application root or inside "/v3".
enum class Mount { root, v3 };

struct RouteInfo {
    std::string_view method;
    std::string_view pattern;
    // The handler's name: its span and the route name.
    std::string_view name;
    // The log target of the handler's span.
    std::string_view target;
    // The error an escaping exception is answered with.
    VRKError on_exception = VRKError::VRKGenericError;
};

using HandlerFactory = http::Handler (*)(AppDataHandle, const RouteInfo&);

struct Route {
    std::string_view method;
    std::string_view pattern;
    std::string_view name;
    HandlerFactory make = nullptr;
    VRKError on_exception = VRKError::VRKGenericError;
    // Only requests that carry the client marker reach the handler; others get
    // the answer of an unknown path (404, empty body). For routes outside
    // "/v3" that change state or reveal a secret.
    bool marker_required = false;
    // `streamed`: the handler reads the request body itself, piece by piece
    // through `Request::body_source`, with no size limit; nothing of it is
    // read before the handler runs.
    http::Body body = http::Body::whole;
    // The log target of the handler's span; empty: the module's.
    std::string_view target{};
};

struct Module {
    // The name added to the loaded-module list; empty: none.
    std::string_view name;
    // The log target of the handlers' spans.
    std::string_view target;
    Mount mount = Mount::v3;
    std::span<const Route> routes;
};

// Wraps a handler `f(Ctx&, Args...) -> awaitable<Result<T>>` (a function or
// a function object) into a router handler; module tables use `route<F>`.
template <class F>
http::Handler handler(AppDataHandle app, const RouteInfo& info, F f);

namespace detail {

// Logs (at debug level, under the server's own target) why a path or query
// record did not fill: "Failed during <kind> extractor deserialization. ...".
void log_extractor_failure(std::string_view kind, const http::Request& request);

// Logs an exception that escaped a handler, at ERROR, with the route.
void log_handler_exception(const RouteInfo& route, std::string_view what);

// Logs (at DEBUG) a handler that ended because its request was cancelled.
void log_handler_cancelled(const RouteInfo& route);

// Whether an exception is the end of a cancelled task rather than a failure.
inline bool is_cancellation(const boost::system::system_error& e, const boost::asio::cancellation_state& state) {
    return e.code() == boost::asio::error::operation_aborted &&
           state.cancelled() != boost::asio::cancellation_type::none;
}

template <class T>
struct Extractor;

template <class T>
struct Extractor<Path<T>> {
    static std::optional<Path<T>> get(Ctx& ctx, std::span<const PathSegment> segments,
                                      std::optional<http::Response>& failure) {
        auto filled = fill_path<T>(segments);
        if (!filled) {
            log_extractor_failure("Path", ctx.request);
            failure = path_failure_response(filled.error());
            return std::nullopt;
        }
        return Path<T>{std::move(filled).value()};
    }
};

template <class T>
struct Extractor<Query<T>> {
    static std::optional<Query<T>> get(Ctx& ctx, std::span<const PathSegment>, std::optional<http::Response>& failure) {
        auto read = read_query<T>(ctx.request.query());
        if (!read) {
            log_extractor_failure("Query", ctx.request);
            failure = query_failure_response(read.error());
            return std::nullopt;
        }
        return Query<T>{std::move(read).value()};
    }
};

template <class T>
struct Extractor<Json<T>> {
    static std::optional<Json<T>> get(Ctx& ctx, std::span<const PathSegment>, std::optional<http::Response>& failure) {
        if (auto refused = json_body_precheck(ctx.request, ctx.app.json)) {
            failure = json_error_handler(*refused);
            return std::nullopt;
        }
        auto read = json::read_record<T>(ctx.request.body);
        if (!read) {
            failure = json_error_handler(read.error());
            return std::nullopt;
        }
        return Json<T>{std::move(read).value()};
    }
};

template <class E>
struct Extractor<Checked<E>> {
    static std::optional<Checked<E>> get(Ctx& ctx, std::span<const PathSegment> segments,
                                         std::optional<http::Response>& failure) {
        auto inner = Extractor<E>::get(ctx, segments, failure);
        if (!inner) return std::nullopt;
        return Checked<E>{{std::move(*inner)}};
    }
};

template <class A>
inline constexpr bool is_checked_v = false;
template <class E>
inline constexpr bool is_checked_v<Checked<E>> = true;

// The content rules of the declared records; true when all hold.
template <class A>
bool rules_hold(const A& arg) {
    if constexpr (is_checked_v<A>) {
        return validate(arg.value).passed();
    } else {
        return true;
    }
}

// The records a handler takes, from its signature awaitable<R>(Ctx&, Args...).
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... Args>
struct Signature<boost::asio::awaitable<R> (*)(Ctx&, Args...)> {
    using args = std::tuple<Args...>;
};
template <class C, class R, class... Args>
struct Signature<boost::asio::awaitable<R> (C::*)(Ctx&, Args...) const> {
    using args = std::tuple<Args...>;
};
template <class C, class R, class... Args>
struct Signature<boost::asio::awaitable<R> (C::*)(Ctx&, Args...)> {
    using args = std::tuple<Args...>;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The answer of a handler's value (`result` holds one; errors are answered
// by run_route once the handler's span has closed).
template <class T>
http::Response answer(const AppData& app, Result<T> result) {
    if constexpr (std::is_same_v<T, Raw>) {
        return std::move(result).value().response;
    } else if constexpr (is_optional_v<T>) {
        // Absent data: {"success":true}, neither data nor signature.
        auto data = std::move(result).value();
        if (!data) return gen_api::json_response(VRKResponse<typename T::value_type>{});
        return gen_api::data_response(app.user_folder, std::move(*data));
    } else {
        return gen_api::data_response(app.user_folder, std::move(result).value());
    }
}

inline http::Response answer(const AppData&, Result<void>) { return http::Response{}; }

template <class... Args, class F, std::size_t... I>
boost::asio::awaitable<http::Response> run_route(const RouteInfo& route, F& f, Ctx& ctx,
                                                 std::span<const PathSegment> segments, std::index_sequence<I...>) {
    std::tuple<std::optional<Args>...> values;
    std::optional<http::Response> failure;
    // Extract in declaration order; the first failure answers.
    const bool extracted = ((std::get<I>(values) = Extractor<Args>::get(ctx, segments, failure), !failure) && ...);
    if (!extracted) co_return std::move(*failure);

    VRKError failed = VRKError::InvalidInput;
    {
        log::Span span(route.target, route.name);
        if ((rules_hold(*std::get<I>(values)) && ...)) {
            auto call = f(ctx, std::move(*std::get<I>(values))...);
            auto result = co_await std::move(call);
            if (result) co_return answer(ctx.app, std::move(result));
            failed = result.error();
        }
    }
    co_return error_response(failed);
}

template <class F, class... Args>
http::Handler bind(AppDataHandle app, const RouteInfo& info, F f, std::tuple<Args...>*) {
    return [app = std::move(app), route = info, f = std::move(f)](
               http::Request& request, std::span<const PathSegment> segments) mutable
           -> boost::asio::awaitable<http::Response> {
        Ctx ctx{request, *app, route.target};
        const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
        try {
            auto call = run_route<Args...>(route, f, ctx, segments, std::index_sequence_for<Args...>{});
            co_return co_await std::move(call);
        } catch (const boost::system::system_error& e) {
            if (is_cancellation(e, cancellation)) {
                log_handler_cancelled(route);
                throw;
            }
            log_handler_exception(route, e.what());
        } catch (const std::exception& e) {
            log_handler_exception(route, e.what());
        } catch (...) {
            log_handler_exception(route, "unknown exception");
        }
        co_return error_response(route.on_exception);
    };
}

template <auto F>
http::Handler make_handler(AppDataHandle app, const RouteInfo& info) {
    return handler(std::move(app), info, F);
}

}  // namespace detail

template <class F>
http::Handler handler(AppDataHandle app, const RouteInfo& info, F f) {
    using Args = typename detail::Signature<F>::args;
    return detail::bind(std::move(app), info, std::move(f), static_cast<Args*>(nullptr));
}

// One row of a module's route table.
template <auto F>
constexpr Route route(std::string_view method, std::string_view pattern, std::string_view name,
                      VRKError on_exception = VRKError::VRKGenericError) {
    return Route{method, pattern, name, &detail::make_handler<F>, on_exception, false};
}

// The same, for a root route that only answers requests carrying the client marker.
template <auto F>
constexpr Route marked_route(std::string_view method, std::string_view pattern, std::string_view name,
                             VRKError on_exception = VRKError::VRKGenericError) {
    return Route{method, pattern, name, &detail::make_handler<F>, on_exception, true};
}

// The router handler of one row of a module's table.
http::Handler route_handler(const Module& module, const Route& row, const AppDataHandle& data);

// Adds a module's routes, in table order, to the root or to the "/v3" scope.
void mount(const Module& module, http::Router& root, http::Router::Scope& v3, const AppDataHandle& data);

}  // namespace vrk::gen_api
