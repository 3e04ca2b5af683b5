// The two checks start-up runs once, on its own thread, before it starts the
// card-access service and binds the server: the DS state file must be
// readable in online mode, and the external-storage options become the
// external-storage settings, with an unusable output folder replaced by the
// current folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ext_storage/ext_storage.hpp"
#include "api/cli_params.hpp"

namespace vrk::api {

// Start-up's own log target; it lies outside the "vrk_api" root, so the
// default filter leaves its events out.
inline constexpr std::string_view kStartLogTarget = "vrk_api_main";

// Name of the DS state file in the user folder.
inline constexpr std::string_view kDsTxsFile = "ds-txs.json";

// Why start-up cannot go on; start-up prints the message and ends.
struct StartError {
    std::string message;
};

using ExtStorageConfig = ext_storage::ExtStorageConfig;

// Reads the DS state record "ds-txs.json" of a user folder, writing a fresh
// one first when the file is missing, and drops it. Answers the text of its
// failure, or nothing when the record was read.
using DsStateReader = std::function<std::optional<std::string>(const std::filesystem::path& user_folder)>;

// Online mode (`ds_user_folder` is the user folder of the DS settings): reads
// the state record with `read_ds_state` and logs at INFO "=PRE=> already
// registered to DS, file found: ds-txs.json"; a failure ends start-up with an
// error naming it. Offline mode (no folder): nothing is read, written or logged.
std::optional<StartError> pre_start_checks(const std::optional<std::filesystem::path>& ds_user_folder,
                                           const DsStateReader& read_ds_state);

// Whether `path` can be the export folder: it exists, is absolute, is a
// folder, and this account may read and write it (a folder without any write
// permission bit counts as not writable, also for root).
bool is_usable_es_folder(const std::filesystem::path& path);

// The external-storage settings of the command line. Without
// "external.storage": not activated, empty texts, poll 5. Otherwise the output
// folder is "external.storage.path" when `is_usable_es_folder` holds for it,
// else the current folder (with a WARN naming the given path), and the current
// folder when the option is absent (no WARN). A folder name that is not UTF-8
// becomes ".". Fails only when the current folder cannot be determined.
std::variant<ExtStorageConfig, StartError> validate_es_path(const Cli& cli);

}  // namespace vrk::api
