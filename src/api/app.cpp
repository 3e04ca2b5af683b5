#include "api/app.hpp"

#include <openssl/crypto.h>

#include "api/security_routes.hpp"
#include "commons/utils/cors.hpp"
#include "http/cors.hpp"
#include "http/default_headers.hpp"
#include "http/jwt_layer.hpp"
#include "modules/mod_readers/readers_routes.hpp"
#include "security/jwt.hpp"

namespace vrk::api {

namespace {

// Compares the first "X-CSRF-Token" value with the marker in constant time.
http::Guard marker_guard(std::string marker) {
    return [marker = std::move(marker)](const http::Request& request) {
        const auto value = request.headers.first("X-CSRF-Token");
        return value && value->size() == marker.size() &&
               CRYPTO_memcmp(value->data(), marker.data(), marker.size()) == 0;
    };
}

std::optional<http::JwtClaims> validate_bearer(std::string_view token) {
    auto claims = security::validate_and_parse_jwt(token);
    if (!claims) return std::nullopt;
    return http::JwtClaims{claims->sub, claims->iss};
}

class VrkApplication final : public http::Application {
public:
    explicit VrkApplication(const AppConfig& config)
        : https_(config.https),
          jwt_enabled_(config.jwt_enabled),
          cors_{config.https, &commons::utils::check_cors_origin} {
        for (const auto& configure : config.routes.root) configure(router_, config.data);
        auto v3 = router_.scope("/v3", marker_guard(config.client_marker));
        for (const auto& configure : config.routes.v3) configure(v3, config.data);
    }

    boost::asio::awaitable<http::Response> handle(http::Request request) override {
        auto cors = http::cors_before(cors_, request);
        if (cors.answer) co_return std::move(*cors.answer);
        std::optional<http::Response> refusal;
        if (jwt_enabled_) refusal = http::jwt_check(request, validate_bearer);
        http::Response response;
        if (refusal) {
            response = std::move(*refusal);
        } else {
            response = co_await router_.route(request);
        }
        http::add_default_headers(response, https_);
        http::cors_after(cors, response);
        co_return response;
    }

private:
    bool https_;
    bool jwt_enabled_;
    http::CorsPolicy cors_;
    http::Router router_;
};

}  // namespace

RouteTable api_routes() {
    RouteTable routes;
    routes.root.push_back(&configure_security);
    routes.v3.push_back(&modules::mod_readers::configure_module);
    return routes;
}

http::ApplicationFactory app_factory(AppConfig config) {
    return [config = std::move(config)] { return std::make_unique<VrkApplication>(config); };
}

}  // namespace vrk::api
