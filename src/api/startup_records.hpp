// What start-up computes once from the command line and hands on: program
// names, ports and addresses, and the records of the DS flows, the launcher
// and the handlers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "api/cli_params.hpp"
#include "commons/ds_settings.hpp"
#include "gen_api/gen_state/launcher_state.hpp"
#include "gen_api/gen_state/platform.hpp"

namespace vrk::api {

inline constexpr std::string_view kVersion = "3.7.9";
inline constexpr std::string_view kServiceName = "vrk-api";

struct ProgramNames {
    std::string sandbox;
    std::string launcher;
    std::string registry;
};

// The given names unchanged, else the per-OS defaults (".exe" on Windows).
ProgramNames program_names(const Cli& cli, gen_api::PlatformKind os);

struct Addresses {
    std::uint16_t reg_port = 0;
    std::string api_port;     // text, as given or the candidate in decimal
    std::string grpc_port;    // text, as given or the candidate in decimal
    std::string api_address;  // api.server_address ":" api port
    std::string grpc_target;  // "http://" grpc.server_address ":" grpc port
    std::string reg_url;      // "http(s)://" reg.server_address ":" reg.port
};

// Searches both free-port candidates (always, in this order) and builds the
// addresses. Absent when `reg.port` is not a 16-bit decimal number.
std::optional<Addresses> compute_addresses(const Cli& cli);

// Another free API port in place of `addresses.api_port` (the port vrk-api
// chose itself and found taken when it came to bind it): neither the
// registry's, the card-access service's nor one of `tried`. Updates the API
// port and address; false when no port is free.
bool choose_api_port_again(Addresses& addresses, const std::string& api_server_address,
                           std::span<const std::uint16_t> tried);

// A 16-bit decimal number, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

using DsSettings = commons::DsSettings;

// Online mode only: absent when no DS host is given.
std::optional<DsSettings> ds_settings(const Cli& cli, const std::filesystem::path& user_folder);

using LauncherState = gen_api::LauncherState;

// The launcher's name, the environment, the launcher folder
// (`root.launcher.path`, else the user folder) and the restart through it.
LauncherState launcher_state(const Cli& cli, const ProgramNames& programs, const std::filesystem::path& user_folder);

// "dev", "acc" or "prod"; absent counts as "prod".
std::string environment_text(const std::optional<Environment>& env);

}  // namespace vrk::api
