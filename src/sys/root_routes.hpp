// The root routes that vrk-api and vrk-reg answer alike (/alive,
// /device-key), the registry's bearer credential that guards the callbacks of
// both, and the registry's own root set (/info, /device-key, /alive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/ds_settings.hpp"
#include "commons/info.hpp"
#include "gen_api/route.hpp"

namespace vrk::sys {

// Whether the request carries the registry's bearer credential.
bool has_registry_credential(const http::Request& request, std::string_view token);

boost::asio::awaitable<Result<gen_api::Raw>> get_alive(gen_api::Ctx& ctx);

// GET /device-key of both servers: the device public key text ("device.pub"),
// read once on the blocking pool (the key pair is created when missing) and
// kept in memory.
boost::asio::awaitable<Result<std::string>> get_device_key(gen_api::Ctx& ctx);
// The DEBUG event about the key store that precedes a key operation.
void log_device_certs_exist(const std::filesystem::path& folder, std::string_view suffix = {});

// The registry's information route: the same Info shape, filled with the
// registry's own settings (no external storage, no modules, no uid).
boost::asio::awaitable<Result<commons::RegistryInfo>> vrk_reg_info(gen_api::Ctx& ctx);
commons::InfoRuntime info_runtime_reg();
commons::InfoService info_service_reg(const std::optional<commons::DsSettings>& ds);
commons::InfoApi info_api_reg(const std::string& dns, const std::string& environment,
                              const std::optional<commons::DsSettings>& ds, bool optional_consent);

// The registry's root routes: GET /info, GET /device-key, GET /alive.
extern const gen_api::Module kRegSystemModule;

}  // namespace vrk::sys
