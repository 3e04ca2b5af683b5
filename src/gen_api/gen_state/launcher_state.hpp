// The launcher settings start-up builds once: what the certificate bundle
// step needs to have `vrk-launch` restart the API.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vrk::gen_api {

// Starts the launcher program `program` of `folder` with "--env",
// `environment` and "--restart", in that folder, and returns without waiting
// for it. A launcher that cannot be started is logged by the function; the
// API goes on running.
using RestartLauncher = std::function<void(const std::filesystem::path& folder, const std::string& program,
                                           const std::string& environment)>;

struct LauncherState {
    std::optional<std::string> program;  // the launcher's executable name
    std::string environment = "prod";    // "dev", "acc" or "prod"
    std::optional<std::filesystem::path> launcher_folder;
    // Handed over by start-up (the host layer's launcher start); unset,
    // nothing is started.
    RestartLauncher restart;
};

}  // namespace vrk::gen_api
