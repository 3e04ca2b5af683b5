// The command line's settings, applied at start-up before anything listens:
// each checks its options, logs what it set under start-up's target and ends
// the start with its message when an option cannot be used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/cli_params.hpp"
#include "api/startup_records.hpp"

namespace vrk::api {

// A line on standard output, flushed.
void print_line(const std::string& line);

// Ends a start that cannot go on, in order: the message (unless empty) on
// standard error, the log flushed, exit status 1.
[[noreturn]] void fail_start(const std::string& message);

// The synchronisation periods, the environment, the request payload limit
// and the time-out of operating-system dialogs.
void apply_run_settings(const Cli& cli);

// The ports and addresses of vrk-api, the card-access service and the registry.
Addresses choose_addresses(const Cli& cli);

// The DS central registry: on only with a DS server address.
void configure_ds_central_registry(const Cli& cli);

// The origins pages may call from: the command line's list, else the built-in one.
void load_cors_origins(const Cli& cli);

// Plain HTTP (said as a WARN) and the response checksum.
void configure_http_mode_and_checksum(const Cli& cli);

// The Distribution Service settings (online mode only) and the JWT check they enable.
std::optional<DsSettings> configure_ds(const Cli& cli, const std::filesystem::path& user_folder);

// The checks before anything starts (see pre_start.hpp), the DS state
// record among them in online mode.
void run_pre_start_checks(const std::optional<DsSettings>& ds);

// The card-access address and the modes that weaken or change the service,
// each mode also written to standard error, whatever the log filter lets
// through, so the person who started vrk-api sees it.
void announce_modes(const Cli& cli, const Addresses& addresses);

// The folders whose PKCS#11 libraries need not be root's alone: from the
// command line only, made absolute against the working folder, each recorded
// as the folder it is now; one missing now, or that another account could
// change, is trusted for nothing.
void trust_pkcs11_folders(const Cli& cli);

}  // namespace vrk::api
