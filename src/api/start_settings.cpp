/*
 * Turns the parsed command line into process-wide settings and log lines, or into an exit with
 * status 1 when an option cannot be used. Most steps read the command line and store what they
 * derive through the settings functions, where the rest of the process finds it. Two steps also
 * hand a result on: the chosen addresses are needed again when the modes are announced, and the DS
 * settings, empty when offline, decide what the pre-start checks cover. The logger has to be
 * installed before these steps run, since nearly all of them report through it.
 */
#include "api/start_settings.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "api/pre_start.hpp"
#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_utils.hpp"
#include "reader/library_file_check.hpp"
#include "reader/trusted_folder_target.hpp"

namespace vrk::api {

namespace fs = std::filesystem;
namespace settings = commons::utils;

// Needs no logger, so it also serves the lines written before logging is set up. The flush makes a
// line appear at once even when standard output is a pipe or a file.
void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void fail_start(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    // std::exit does not unwind the stack, so no destructor of a caller's local object runs; the
    // log has to be flushed explicitly here.
    log::shutdown();
    std::exit(1);
}

namespace {

void info(const std::string& message) { log::event(kStartLogTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kStartLogTarget, log::Level::Warn, message); }
// Under a target the default filter shows: a folder trusted for nothing must reach the operator.
void trusted_folder_line(log::Level level, const std::string& message) {
    log::event(reader_lib::kTrustedFolderTarget, level, message);
}

// The DS state record: read through the store, which creates it from the
// device certificate when it is missing.
std::optional<std::string> read_ds_state(const fs::path& user_folder) {
    // The result is inverted: a value is the error text, and nullopt means the record could be
    // read or created.
    auto record = ds::read_ds_sync_request_to_object(user_folder);
    if (!record) return record.error();
    return std::nullopt;
}

// A mode that weakens or changes the service: logged under start-up's target
// and also written to standard error as a plain line, whatever the log filter
// lets through, so the person who started vrk-api sees it.
void warn_mode(const std::string& message) {
    warn(message);
    std::fputs((message + "\n").c_str(), stderr);
}

}  // namespace

void apply_run_settings(const Cli& cli) {
    print_line("--> Sync to DS in seconds: " + std::to_string(cli.ds_cycle));
    info("--> Sync to Registry in seconds: " + std::to_string(cli.reg_cycle));
    const std::string environment = environment_text(cli.env);
    std::string upper_environment = environment;
    // The cast to unsigned char is required: std::toupper is undefined for a negative char other
    // than EOF.
    for (char& c : upper_environment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    info("--> Setting environment: " + upper_environment);
    // The option counts kilobytes and the limit is inclusive: 50000 passes and later becomes 50000
    // * 1024 = 51,200,000 bytes for the server, while 50001 ends the start.
    if (cli.payload_size > 50000) {
        fail_start("The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)");
    }
    info("--> Allowed Request body payload: " + std::to_string(cli.payload_size));
    info("--> Default timeout for OS dialogs: " + std::to_string(cli.dialogs_timeout));
    settings::set_dialog_timeout(cli.dialogs_timeout,
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(cli.dialogs_timeout)));
}

Addresses choose_addresses(const Cli& cli) {
    auto addresses = compute_addresses(cli);
    // fail_start never returns, so the optional holds a value from here on.
    if (!addresses) fail_start("Invalid registry port: " + cli.reg_port);
    // This port is provisional: if another program takes it before the bind, a different one is
    // chosen and logged then.
    if (!cli.api_port)
        log::event(kStartLogTarget, log::Level::Debug, "--> API port chosen: " + addresses->api_port);
    // Dereferencing an optional does not move by itself; without std::move the addresses would be
    // copied.
    return std::move(*addresses);
}

void configure_ds_central_registry(const Cli& cli) {
    // An absent flag counts as false. The off branch only logs and leaves the stored setting as it
    // was.
    if (cli.ds_reg_flag.value_or(false)) {
        if (!cli.ds_server_address) fail_start("ds.server_address is required when ds.reg option is enabled");
        settings::set_ds_central_reg_enabled(true);
        info("==> DS central Registry URI: " + *cli.ds_server_address + " - [" +
             (settings::get_ds_central_reg_enabled() ? "true" : "false") + "]");
    } else {
        info("==> DS central Registry disabled");
    }
}

void load_cors_origins(const Cli& cli) {
    // The built-in list is encoded first so that both sources go through the same decoding below.
    const std::string cors_text = cli.cors.value_or(base64::encode(defaults::operator_dns_name() + ",localhost"));
    const auto origins = settings::cors_decode(cors_text);
    if (!origins) fail_start("The CORS list is not base64 of UTF-8 text");
    for (const auto& origin : *origins) settings::insert_into_cors_set(origin);
}

void configure_http_mode_and_checksum(const Cli& cli) {
    // Only the warning happens here; the server drops TLS by reading the same option when it is
    // built.
    if (cli.enable_http) warn("=== HTTP (no mTLS for API) ===");
    if (cli.response_checksum) {
        info("Response checksum is enabled");
        settings::set_response_checksum(true);
    }
}

std::optional<DsSettings> configure_ds(const Cli& cli, const fs::path& user_folder) {
    auto ds = ds_settings(cli, user_folder);
    // Empty settings mean offline mode: the curl and JWT options then have no effect, and JWT
    // checking is switched off even if it was asked for.
    if (ds) {
        if (cli.enable_curl) {
            warn("=== CURL (NTLM) activated ===");
            // Opened here, not by the loader at exec: without this transport
            // libcurl and its libraries wait for the first DS transfer.
            ds::init_curl_once();
        }
        if (cli.disable_ds_log) warn("=== DS Logs configured as Inactive ===");
        if (cli.enable_jwt) warn("=== JWT validation activated ===");
        settings::set_jwt_iss(std::string());
        settings::set_jwt_enabled(cli.enable_jwt);
        settings::set_ds(ds->api_url);
    } else {
        settings::set_jwt_iss(std::nullopt);
        settings::set_jwt_enabled(false);
    }
    return ds;
}

void run_pre_start_checks(const std::optional<DsSettings>& ds) {
    // An empty result means that the checks passed; the user folder is handed over only in online
    // mode.
    if (auto failed = pre_start_checks(ds ? std::optional(ds->user_folder) : std::nullopt, read_ds_state)) {
        fail_start(failed->message);
    }
}

void announce_modes(const Cli& cli, const Addresses& addresses) {
    log::event(kStartLogTarget, log::Level::Debug, "Using Sandbox on " + addresses.grpc_target);
    if (cli.enable_debug) warn_mode("=== DEBUG MODE ===");
    if (cli.enable_insecure) warn_mode("=== INSECURE CONTEXT ===");
    if (cli.enable_standalone) warn_mode("=== Standalone CONTEXT (no Registry) ===");
    // vrk-api serves one desktop user: as root, what a page may do reaches as far as root does.
    if (::geteuid() == 0) warn_mode("=== Running as root: the pages this API serves reach what root reaches ===");
}

void trust_pkcs11_folders(const Cli& cli) {
    // The first list receives each folder named, the second only those that passed the checks. A
    // refused folder costs a WARN and start-up goes on; only a path that cannot be made absolute
    // ends it.
    std::vector<fs::path> folders;
    std::vector<reader_lib::TrustedFolder> trusted;
    for (const auto& folder : cli.pkcs11_trusted_folders) {
        std::error_code ec;
        // Works on the path alone, so a missing folder gets through: "libs" started from /home/u
        // becomes /home/u/libs.
        fs::path absolute = fs::absolute(folder, ec);
        if (ec) fail_start("Invalid PKCS11 trusted folder: " + folder.string());
        auto recorded = reader_lib::record_trusted_folder(absolute);
        // exists() clears the error code for a folder that is simply not there and sets it when
        // the folder cannot be examined. Only the first case is reported as missing; the second
        // falls to the next branch, whose test for an empty record comes first because the path is
        // read from it.
        if (!recorded && !fs::exists(absolute, ec) && !ec) {
            trusted_folder_line(log::Level::Warn,
                                "PKCS11 trusted folder missing at start-up, trusted for nothing: " + absolute.string());
        } else if (!recorded || reader_lib::open_to_other_accounts(recorded->path)) {
            trusted_folder_line(log::Level::Warn,
                                "PKCS11 trusted folder refused, trusted for nothing: another account may change it or "
                                "a folder above it (or it cannot be examined): " + absolute.string());
        } else if (reader_lib::on_overlay_others_may_change(recorded->path)) {
            trusted_folder_line(log::Level::Warn,
                                "PKCS11 trusted folder refused, trusted for nothing: it lies on an overlay or a mirror "
                                "whose layers are not root's alone: " + absolute.string());
        } else {
            trusted_folder_line(log::Level::Info, "--> PKCS11 libraries trusted in folder: " + absolute.string());
            trusted.push_back(std::move(*recorded));
        }
        // Refused and missing folders are kept here too. The move comes last because the messages
        // above still use the path.
        folders.push_back(std::move(absolute));
    }
    reader_lib::set_trusted_folders(std::move(folders), std::move(trusted));
}

}  // namespace vrk::api
