// vrk-reg, the per-machine registry server: its start-up, in a fixed order of
// steps, and its HTTP application (CORS, default headers, bearer check, root
// routes, the "/v3" scope behind the client marker).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "gen_api/route.hpp"
#include "http/application.hpp"
#include "registry/reg_consent_key.hpp"
#include "registry/reg_impl_models.hpp"
#include "registry/reg_targets.hpp"

namespace vrk::registry {

// Largest JSON request body of the "/v3" scope.
inline constexpr std::size_t kRegJsonLimit = 2 * 1024 * 1024;

// Paths that pass the bearer check with any well-formed bearer header.
std::span<const std::string_view> reg_jwt_bypass();

struct RegAppConfig {
    bool https = true;
    bool jwt_enabled = false;
    gen_api::AppDataHandle data;
    std::shared_ptr<SharedRegState> state;
    std::shared_ptr<const ConsentKey> consent_key;
};

// Builds one application per worker; all share `config`'s state.
http::ApplicationFactory app_factory(RegAppConfig config);

// The program: start-up, then the server until it stops. Answers the exit status.
int program_entry(int argc, char** argv);

}  // namespace vrk::registry
