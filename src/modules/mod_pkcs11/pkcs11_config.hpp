// The module "pkcs11": the library-path override routes, inside "/v3":
//
//   POST  /modules/pkcs11/apps/token/config         replaces the three paths (a body
//                                                   without any path changes nothing)
//   PATCH /modules/pkcs11/apps/token/config/reset   clears them, answers true
//   GET   /modules/pkcs11/apps/token/config         the stored paths
//
// The paths are kept exactly as the page sent them, in memory only; whether a
// path can be loaded shows at the next token operation (init_pkcs11).
//
// And the module "yubikey": a stub whose one route (the signature-pad
// module's path, which that module answers once it is configured before the
// stub) answers NotSupported.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/mod_pkcs11/pkcs11.hpp"

namespace vrk::modules::mod_pkcs11 {

inline constexpr std::string_view kYubikeyTarget = "vrk_api::modules::mod_yubikey::yubikey";

struct PKCS11ConfigRequest {
    std::optional<std::string> macos{};
    std::optional<std::string> win{};
    std::optional<std::string> linux_path{};
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("macos", &PKCS11ConfigRequest::macos), field("win", &PKCS11ConfigRequest::win),
                          field("linux", &PKCS11ConfigRequest::linux_path)};
    }
};

// A key is written only when its slot holds a path.
struct PKCS11ConfigResponse {
    std::optional<std::string> macos{};
    std::optional<std::string> win{};
    std::optional<std::string> linux_path{};
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("macos", &PKCS11ConfigResponse::macos), field("win", &PKCS11ConfigResponse::win),
                          field("linux", &PKCS11ConfigResponse::linux_path)};
    }
};

PKCS11ConfigResponse to_pkcs11_config_response(const gen_api::Pkcs11PathOverrides& paths);

boost::asio::awaitable<Result<PKCS11ConfigResponse>> set_pkcs11_config(gen_api::Ctx& ctx,
                                                                       gen_api::Json<PKCS11ConfigRequest> body);
boost::asio::awaitable<Result<bool>> reset_pkcs11_config(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<PKCS11ConfigResponse>> get_pkcs11_config(gen_api::Ctx& ctx);

// The three config routes (pkcs11_config.cpp).
extern const gen_api::Module kModule;

boost::asio::awaitable<Result<void>> get_system_info(gen_api::Ctx& ctx);

// Its one route (pkcs11_config.cpp). Configured last: a signature-pad module
// configured before it answers its path.
extern const gen_api::Module kYubikeyModule;

}  // namespace vrk::modules::mod_pkcs11
