// An application with the server's layers around its router, outermost first:
// CORS (an origin refusal or a preflight is answered here), the bearer-token
// check when enabled, the routes, then the default headers and the CORS
// headers on the answer. vrk-api and vrk-reg differ only in their routes, the
// origin predicate, which OPTIONS requests are preflights and which paths skip
// the token check.
#pragma once

#include <span>
#include <string_view>

#include "http/application.hpp"
#include "http/cors.hpp"
#include "http/jwt_layer.hpp"
#include "http/router.hpp"

namespace vrk::http {

struct Layers {
    bool https = true;
    bool jwt_enabled = false;
    CorsPolicy cors;
    JwtValidator validate;
    // Path prefixes that pass with any well-formed bearer header.
    std::span<const std::string_view> jwt_bypass;
};

class LayeredApplication : public Application {
public:
    // Preflights are answered for the methods the routes serve.
    explicit LayeredApplication(Layers layers) : layers_(std::move(layers)) {
        layers_.cors.method_served = [this](std::string_view method) { return router_.serves_method(method); };
    }

    // The router's match, found once; the layers before the router do not
    // change what it matches (method, target and headers).
    RouteMatch match(const Request& head) const final { return router_.match(head); }
    boost::asio::awaitable<Response> handle(Request request, RouteMatch matched) final;
    using Application::handle;

protected:
    // Where the application adds its routes.
    Router& router() { return router_; }

private:
    Layers layers_;
    Router router_;
};

}  // namespace vrk::http
