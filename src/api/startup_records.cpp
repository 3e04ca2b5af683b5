/*
 * Turns the parsed command line into the values that start-up hands on. compute_addresses checks
 * the registry port with parse_port and searches random free ports for the API and the card-access
 * service. If the chosen API port turns out to be taken, choose_api_port_again rewrites the API
 * part of that same Addresses record. launcher_state builds on the names that program_names
 * settled, and ds_settings yields a record only when a DS host was given.
 */
#include "api/startup_records.hpp"

#include <vector>

#include <charconv>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/free_port.hpp"
#include "sys/child_process.hpp"

namespace vrk::api {

namespace {

std::string with_suffix(std::string name, gen_api::PlatformKind os) {
    if (os == gen_api::PlatformKind::Windows) name += ".exe";
    return name;
}

// Both bounds lie within the dynamic port range (49152 to 65535), clear of the registered ports.
// Zero lies outside them, so it can stand for "no candidate" below.
constexpr std::uint16_t kPortMin = 55000;
constexpr std::uint16_t kPortMax = 65535;

}  // namespace

ProgramNames program_names(const Cli& cli, gen_api::PlatformKind os) {
    return {
        cli.grpc_server_bin_name.value_or(with_suffix("vrk-sandbox-service", os)),
        cli.launcher_bin_name.value_or(with_suffix("vrk-launch", os)),
        cli.reg_server_bin_name.value_or(with_suffix("vrk-reg", os)),
    };
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);  // a sign is allowed, as for every number option
    // The length limit comes before the conversion, so "00080" gives 80 but "000080" is refused.
    // Five digits also fit an unsigned, which leaves the range to the check on the value: "65536"
    // converts and is then refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text refuses trailing characters such as "80a", which
    // from_chars would otherwise accept as 80.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<Addresses> compute_addresses(const Cli& cli) {
    const auto reg_port = parse_port(cli.reg_port);
    if (!reg_port) return std::nullopt;
    Addresses a;
    a.reg_port = *reg_port;
    const std::uint16_t first_excluded[] = {*reg_port};
    const auto api_candidate = commons::utils::get_rnd_free_port(kPortMin, kPortMax, first_excluded, true);
    // The API candidate is excluded here so that the two searches cannot settle on the same port.
    // When the first search found none, the 0 in its place excludes nothing, being below kPortMin.
    const std::uint16_t second_excluded[] = {*reg_port, api_candidate.value_or(0)};
    const auto grpc_candidate = commons::utils::get_rnd_free_port(kPortMin, kPortMax, second_excluded, true);
    a.api_port = cli.api_port.value_or(std::to_string(api_candidate.value_or(0)));
    a.grpc_port = cli.grpc_port.value_or(std::to_string(grpc_candidate.value_or(0)));
    a.api_address = cli.api_server_address + ":" + a.api_port;
    a.grpc_target = "http://" + cli.grpc_server_address + ":" + a.grpc_port;
    a.reg_url = std::string(cli.enable_http ? "http://" : "https://") + cli.reg_server_address + ":" + cli.reg_port;
    return a;
}

bool choose_api_port_again(Addresses& addresses, const std::string& api_server_address,
                           std::span<const std::uint16_t> tried) {
    // The current API port is not added here, so the caller must have put it in `tried` or it may
    // be drawn again. A card-access port that parse_port refuses is simply not excluded.
    std::vector<std::uint16_t> excluded(tried.begin(), tried.end());
    excluded.push_back(addresses.reg_port);
    if (const auto grpc = parse_port(addresses.grpc_port)) excluded.push_back(*grpc);
    const auto port = commons::utils::get_rnd_free_port(kPortMin, kPortMax, excluded, true);
    // Returning before the assignments leaves `addresses` as it was when no port is free.
    if (!port) return false;
    addresses.api_port = std::to_string(*port);
    addresses.api_address = api_server_address + ":" + addresses.api_port;
    return true;
}

std::optional<DsSettings> ds_settings(const Cli& cli, const std::filesystem::path& user_folder) {
    if (!cli.ds_server_address) return std::nullopt;
    DsSettings ds;
    ds.api_key = cli.ds_api_key.value_or(defaults::packaged_ds_api_key());
    ds.cycle = cli.ds_cycle;
    ds.root_url = "https://" + *cli.ds_server_address;
    ds.api_url = ds.root_url + "/" + ds.api_version;
    ds.user_folder = user_folder;
    ds.tls_key_path = user_folder / "vrk.pem";
    ds.tls_cert_path = user_folder / "vrk.cer";
    ds.central_registry = cli.ds_reg_flag.value_or(false);
    ds.use_curl = cli.enable_curl;
    ds.logs_allowed = !cli.disable_ds_log;
    return ds;
}

LauncherState launcher_state(const Cli& cli, const ProgramNames& programs, const std::filesystem::path& user_folder) {
    LauncherState launcher;
    launcher.program = programs.launcher;
    launcher.environment = environment_text(cli.env);
    // The folder, program and environment are kept as fields and passed to `restart` as arguments.
    // The lambda captures nothing, so it does not depend on `cli` or `programs` staying alive.
    launcher.launcher_folder = cli.root_launcher_path.value_or(user_folder);
    // The DS certificate bundle step restarts through this; a failed start is
    // logged there and the API goes on.
    launcher.restart = [](const std::filesystem::path& folder, const std::string& program, const std::string& env) {
        static_cast<void>(sys::restart_using_launcher(folder, program, env));
    };
    return launcher;
}

std::string environment_text(const std::optional<Environment>& env) {
    if (!env) return "prod";
    return std::string(to_string(*env));
}

}  // namespace vrk::api
