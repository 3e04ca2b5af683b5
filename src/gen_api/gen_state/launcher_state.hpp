// The launcher settings start-up builds once: what the certificate bundle
// step needs to have `vrk-launch` restart the API.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vrk::gen_api {

struct LauncherState {
    std::optional<std::string> program;  // the launcher's executable name
    std::string environment = "prod";    // "dev", "acc" or "prod"
    std::optional<std::filesystem::path> launcher_folder;
};

}  // namespace vrk::gen_api
