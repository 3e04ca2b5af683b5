/*
 * Takes a request through the layers in a fixed order; an early CORS answer returns at once,
 * without the token check, the router or the closing header steps.
 */
#include "http/layered_application.hpp"

#include <optional>
#include <utility>

#include "http/default_headers.hpp"

namespace vrk::http {

boost::asio::awaitable<Response> LayeredApplication::handle(Request request, RouteMatch matched) {
    auto cors = cors_before(layers_.cors, request);
    if (cors.answer) co_return std::move(*cors.answer);
    std::optional<Response> refusal;
    if (layers_.jwt_enabled) refusal = jwt_check(request, layers_.validate, layers_.jwt_bypass);
    Response response;
    if (refusal) {
        response = std::move(*refusal);
    } else {
        response = co_await router_.route(request, matched);
    }
    // A token refusal passes here too, so it gets the same headers as a routed answer.
    add_default_headers(response, layers_.https);
    cors_after(cors, response);
    co_return response;
}

}  // namespace vrk::http
