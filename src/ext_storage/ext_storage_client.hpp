// The external storage of card data: the settings start-up decides, and the
// dispatch of a card's data to the storage they name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"

namespace vrk::ext_storage {

inline constexpr std::string_view kExtStorageClientLogTarget = "vrk_api::ext_storage::ext_storage_client";

// The external-storage settings of this process.
struct ExtStorageConfig {
    bool activated = false;
    std::string mode;    // "fs", "vault", or empty when not activated
    std::string path;    // the output folder, or empty when not activated
    bool overwrite = false;
    std::string format;  // "xml", "json", or empty when not activated
    std::uint64_t poll = 5;  // seconds
};

// Start-up stores the settings once, before the server starts.
void set_ext_storage_config(ExtStorageConfig config);
ExtStorageConfig get_ext_storage_config();

// Hands a copy of a card's data to the configured storage and waits for it.
// Not activated: nothing more than the DEBUG line. Mode "fs": the file
// writer (which writes nothing yet). Mode "none" or "vault": INFO, dropped.
// Never fails: the caller's answer does not depend on it.
boost::asio::awaitable<void> dispatch_export_fs_all_data(commons::AllData data);

}  // namespace vrk::ext_storage
