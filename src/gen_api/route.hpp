// The route frame: a handler declares what it takes from a request (path
// record, query record, JSON body) and the frame extracts it in that order
// before the handler runs. A failed extraction is answered at once: a path
// record with the framework's 404 text, a query record with 400 "Query
// deserialize error: ...", a JSON body with the JsonError answer.
//
//     router.add("POST", "/modules/x/readers/{reader_id}/verify-pin",
//                gen_api::handler<Path<ReaderIdSelector>, Json<VerifyPinRequest>>(app, post_verify_pin));
//     awaitable<http::Response> post_verify_pin(Ctx& ctx, Path<ReaderIdSelector> path, Json<VerifyPinRequest> body);
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/json_reader.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/path_query.hpp"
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
};
using AppDataHandle = std::shared_ptr<const AppData>;

// What a handler receives besides its extracted records.
struct Ctx {
    http::Request& request;
    const AppData& app;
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

// Whether the content type names JSON: subtype "json" or a "+json" suffix.
bool is_json_content_type(std::string_view content_type);

// Answers an unreadable JSON body: keeps "JSON error: <why>" inside the server
// (debug log) and answers the error answer of JsonError.
http::Response json_error_handler(std::string_view why);

// Checks the content type and size of the body; the failure text, if any.
std::optional<std::string> json_body_precheck(const http::Request& request, const JsonConfig& config);

namespace detail {

// Logs (at debug level, under the server's own target) why a path or query
// record did not fill: "Failed during <kind> extractor deserialization. ...".
void log_extractor_failure(std::string_view kind, const http::Request& request);

template <class T>
Extracted<T> read_query(std::string_view query);
template <>
inline Extracted<BulkQuery> read_query<BulkQuery>(std::string_view query) {
    return read_bulk_query(query);
}
template <>
inline Extracted<FilterQuery> read_query<FilterQuery>(std::string_view query) {
    return {read_filter_query(query), {}};
}

template <class T>
struct Extractor;

template <class T>
struct Extractor<Path<T>> {
    static std::optional<Path<T>> get(Ctx& ctx, std::span<const PathSegment> segments, std::optional<http::Response>& failure) {
        auto filled = fill_path<T>(segments);
        if (!filled) {
            log_extractor_failure("Path", ctx.request);
            failure = path_failure_response(filled.error);
            return std::nullopt;
        }
        return Path<T>{std::move(*filled.value)};
    }
};

template <class T>
struct Extractor<Query<T>> {
    static std::optional<Query<T>> get(Ctx& ctx, std::span<const PathSegment>, std::optional<http::Response>& failure) {
        auto read = read_query<T>(ctx.request.query());
        if (!read) {
            log_extractor_failure("Query", ctx.request);
            failure = query_failure_response(read.error);
            return std::nullopt;
        }
        return Query<T>{std::move(*read.value)};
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

template <class... Args, class F, std::size_t... I>
boost::asio::awaitable<http::Response> extract_and_call(F& f, Ctx& ctx, std::span<const PathSegment> segments,
                                                        std::index_sequence<I...>) {
    std::tuple<std::optional<Args>...> values;
    std::optional<http::Response> failure;
    // Extract in declaration order; the first failure answers.
    const bool ok = ((std::get<I>(values) = Extractor<Args>::get(ctx, segments, failure), !failure) && ...);
    if (!ok) co_return std::move(*failure);
    auto call = f(ctx, std::move(*std::get<I>(values))...);
    co_return co_await std::move(call);
}

}  // namespace detail

// Wraps `f(Ctx&, Args...)` into a router handler.
template <class... Args, class F>
http::Handler handler(AppDataHandle app, F f) {
    return [app = std::move(app), f = std::move(f)](http::Request& request,
                                                    std::span<const PathSegment> segments) mutable
           -> boost::asio::awaitable<http::Response> {
        Ctx ctx{request, *app};
        auto call = detail::extract_and_call<Args...>(f, ctx, segments, std::index_sequence_for<Args...>{});
        co_return co_await std::move(call);
    };
}

}  // namespace vrk::gen_api
