// The external-storage settings: the record start-up stores once, and the
// resolved view every reader gets.
#pragma once

#include <cstdint>
#include <string>

#include "commons/info.hpp"

namespace vrk::ext_storage {

inline constexpr std::string_view kTarget = "vrk_api::ext_storage";

// The stored settings; texts as start-up wrote them.
struct ExtStorageConfig {
    bool activated = false;
    std::string mode;    // "fs", "vault", or empty when not activated
    std::string path;    // the output folder as text, or empty when not activated
    bool overwrite = false;
    std::string format;  // "xml", "json", or empty when not activated
    std::uint64_t poll = 5;  // seconds

    bool operator==(const ExtStorageConfig&) const = default;
};

// Replaces the stored settings (start-up, once).
void set_ext_storage_config(ExtStorageConfig config);
// A copy of the stored settings.
ExtStorageConfig get_ext_storage_config();
// The resolved view of the settings.
commons::ExtStorageStatus resolve_ext_storage_settings(const ExtStorageConfig& config);

}  // namespace vrk::ext_storage
