// Starting the programs vrk-api runs beside itself: the card-access service,
// the registry and the launcher.
//
// A child gets a fixed argument list (no shell ever reads it), its working
// folder, the standard input, output and error of this process and its whole
// environment (so the VRK_* settings and the log filter reach it). No other
// descriptor of this process is passed on, and the signal mask and the SIGPIPE
// disposition are reset to the defaults. Nobody waits for a child: each one has
// a small background thread that collects its exit status when it ends, so an
// exited child never lingers as a zombie. After the start only the process id
// is kept.
//
// A child that cannot be started is answered as a SysError whose context is
// the product's message ("Failed to start vrk-sandbox", ...); the failure is
// also logged at ERROR. Whether it ends the process is the caller's decision:
// it does during start-up, while later restarts (the watchdog, the registry
// loop, the launcher) go on serving.
//
// These calls block the calling thread for the spawn (and start_registry for
// its pause); see child_process_async.hpp for the registry start that waits on
// an event loop instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys/sys_error.hpp"

namespace vrk::sys {

// Starts `executable` (made absolute against the current folder first) with
// `args` in `working_folder` (an empty path keeps the current folder). argv[0]
// is the absolute executable path. Answers the child's process id.
Result<std::uint32_t, SysError> spawn_child(const std::filesystem::path& executable,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& working_folder);

// Everything needed to start the card-access service; start-up keeps a copy
// for the watchdog, which restarts the service with the same values.
struct SandboxStartParams {
    std::optional<std::string> mock_file_path;
    std::string bin_name;
    std::string server_address;
    std::string port;
    std::filesystem::path user_folder;  // working folder and log folder
    std::filesystem::path root_folder;  // holds the executable
};

// The service's arguments, in order (without argv[0]).
std::vector<std::string> sandbox_arguments(const SandboxStartParams& params);

// Starts the card-access service in the user folder; answers its process id in
// decimal. Context of a failure: "Failed to start vrk-sandbox".
Result<std::string, SysError> start_sandbox_no_logging(SandboxStartParams params);

// Everything needed to start the registry.
struct RegistryStartParams {
    std::optional<std::string> ds_server_address;  // absent in offline mode
    std::string bin_name;
    std::string port;
    std::string server_address;
    std::string env;         // "acc", "dev" or "prod"
    std::string log_filter;  // the registry's log filter
    std::uint16_t workers = 2;
    std::filesystem::path root_folder;  // holds the executable; working folder
    std::filesystem::path user_folder;
    bool ds_reg = false;
    bool jwt = false;
    bool optional_consent = false;
    bool http = false;
    bool file_logger = false;
    bool console_logger = false;
};

// The registry's arguments, in order (without argv[0]). Reads the CORS origin
// set and the response-checksum switch of the settings store now.
std::vector<std::string> registry_arguments(const RegistryStartParams& params);

// How long start_registry waits after a successful spawn, so the registry can
// open its port before it is called.
inline constexpr std::chrono::milliseconds kRegistryStartPause{500};

// Starts the registry in its root folder and answers its process id at once.
// Context of a failure: "Failed to start vrk-reg".
Result<std::uint32_t, SysError> spawn_registry(const RegistryStartParams& params);

// spawn_registry, then (when it started) blocks the calling thread for
// kRegistryStartPause. For code off any event loop; an event loop task uses
// start_registry_async instead.
Result<std::uint32_t, SysError> start_registry(const RegistryStartParams& params);

// Starts "<folder>/<bin_name> --env <env> --restart" in `folder`; answers the
// launcher's process id. The API keeps running. Context of a failure:
// "Failed to restart Halvane with vrk-launch".
Result<std::uint32_t, SysError> restart_using_launcher(const std::filesystem::path& folder,
                                                const std::string& bin_name, const std::string& env);

}  // namespace vrk::sys
