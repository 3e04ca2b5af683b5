// The HTTP application of vrk-api: three layers around the router (CORS,
// default response headers, bearer-token check), the root routes and the
// "/v3" scope whose routes only see requests carrying the client marker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gen_api/route.hpp"
#include "http/application.hpp"
#include "http/router.hpp"

namespace vrk::api {

// Adds routes at the root, or inside "/v3".
using RootConfiguration = std::function<void(http::Router&, const gen_api::AppDataHandle&)>;
using ScopeConfiguration = std::function<void(http::Router::Scope&, const gen_api::AppDataHandle&)>;

struct RouteTable {
    std::vector<RootConfiguration> root;
    std::vector<ScopeConfiguration> v3;
};

struct AppConfig {
    bool https = true;
    bool jwt_enabled = false;  // the effective flag: enable.jwt and online mode
    std::string client_marker;
    gen_api::AppDataHandle data;
    RouteTable routes;
};

// The configurations of vrk-api, in their fixed order.
RouteTable api_routes();

// Builds one application per worker; every application shares `config.data`.
http::ApplicationFactory app_factory(AppConfig config);

}  // namespace vrk::api
