// The HTTP application of vrk-api: three layers around the router (CORS,
// default response headers, bearer-token check), the root routes and the
// "/v3" scope whose routes only see requests carrying the client marker.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "gen_api/route.hpp"
#include "http/application.hpp"

namespace vrk::api {

using ModuleList = std::span<const gen_api::Module* const>;

struct AppConfig {
    bool https = true;
    bool jwt_enabled = false;  // the effective flag: enable.jwt and online mode
    gen_api::AppDataHandle data;
    ModuleList modules;
};

// The modules of vrk-api, in their fixed order (with the test modules, if any,
// before the module configured last); without file exchange when it is off.
ModuleList api_modules(bool file_exchange = true);

// For test builds of vrk-api only: modules served besides the built-in ones.
// Called once, before program_entry.
void add_test_modules(ModuleList modules);

// Adds the names of the modules to the loaded-module list, each once, in table order.
void list_loaded_modules(ModuleList modules);

// The module names /info reports: the name of every module of the table that
// has one, in the order /info has always given them (a module it did not know
// follows them in table order), then file exchange's when it is on. The test
// modules are not named.
std::vector<std::string> info_module_names(bool file_exchange);

// Builds one application per worker; every application shares `config.data`.
http::ApplicationFactory app_factory(AppConfig config);

}  // namespace vrk::api
