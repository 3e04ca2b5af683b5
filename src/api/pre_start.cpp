/*
 * Settles two things before the server starts: whether the DS state can be read, and which
 * external storage settings apply. Both checks hand a fatal problem back as a StartError and leave
 * ending the process to the caller. A bad export path is not fatal: it is logged and replaced by
 * the current folder.
 */
#include "api/pre_start.hpp"

#include <unistd.h>

#include <system_error>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::api {

namespace {

constexpr std::string_view kTarget = kStartLogTarget;

constexpr std::string_view kFallbackWarning =
    "External storage fallback to current folder as the given path was invalid. The path must be an existing "
    "folder, the path must be absolute, and the user need to have read/write rights: [input] ";

// The folder as the text of the settings: "." when its name is not UTF-8.
std::string folder_text(const std::filesystem::path& folder) {
    const std::string& native = folder.native();
    return unicode::is_valid_utf8(native) ? native : std::string(".");
}

}  // namespace

std::optional<StartError> pre_start_checks(const std::optional<std::filesystem::path>& ds_user_folder,
                                           const DsStateReader& read_ds_state) {
    if (!ds_user_folder) return std::nullopt;
    // The reader answers a text only on failure, so a filled optional is the bad case.
    if (auto failure = read_ds_state(*ds_user_folder)) {
        return StartError{"Cannot read the DS state file " + std::string(kDsTxsFile) + ": " + *failure};
    }
    log::event(kTarget, log::Level::Info, "=PRE=> already registered to DS, file found: " + std::string(kDsTxsFile));
    return std::nullopt;
}

bool is_usable_es_folder(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return false;
    if (!path.is_absolute()) return false;
    if (!fs::is_directory(st)) return false;
    // For root, access() grants writing whatever the mode bits say, so the bits are tested first.
    // A folder with mode 0555 is refused here for every account; one with mode 0755 owned by
    // someone else passes here, and access() then refuses it to an ordinary user.
    constexpr auto any_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((st.permissions() & any_write) == fs::perms::none) return false;
    return ::access(path.c_str(), R_OK | W_OK) == 0;
}

std::variant<ExtStorageConfig, StartError> validate_es_path(const Cli& cli) {
    if (!cli.es_type) return ExtStorageConfig{};

    std::filesystem::path folder;
    const bool given_usable = cli.es_path && is_usable_es_folder(*cli.es_path);
    if (given_usable) {
        folder = *cli.es_path;
    } else {
        if (cli.es_path) {
            log::event(kTarget, log::Level::Warn,
                       std::string(kFallbackWarning) + unicode::to_valid_utf8(cli.es_path->native()));
        }
        std::error_code ec;
        // The error-code overload does not throw when the working folder has been deleted; the
        // failure becomes a StartError.
        folder = std::filesystem::current_path(ec);
        if (ec) return StartError{"Cannot determine the current folder: " + ec.message()};
    }

    log::event(kTarget, log::Level::Debug,
               std::string("--> External storage overwrite enabled: ") + (cli.es_overwrite ? "true" : "false"));

    ExtStorageConfig config;
    config.activated = true;
    config.mode = std::string(to_string(*cli.es_type));
    config.path = folder_text(folder);
    config.overwrite = cli.es_overwrite;
    // A missing format falls back to JSON: type vault with no format gives mode "vault" and format
    // "json".
    config.format = std::string(to_string(cli.es_format.value_or(ExtStorageFormat::json)));
    config.poll = cli.es_poll;
    return config;
}

}  // namespace vrk::api
