// The dispatch of a card's data to the external storage that the settings
// (ext_storage.hpp) name.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "ext_storage/ext_storage.hpp"

namespace vrk::ext_storage {

inline constexpr std::string_view kExtStorageClientLogTarget = "vrk_api::ext_storage::ext_storage_client";

// Hands a copy of a card's data to the configured storage and waits for it.
// Decides on the resolved settings: not activated or no known mode, nothing
// more than the DEBUG line; mode FS, the file export
// (ext_storage_client_sp_fs.hpp), started, not awaited; NONE or VAULT: INFO,
// dropped.
// Never fails: the caller's answer does not depend on it.
boost::asio::awaitable<void> dispatch_export_fs_all_data(commons::AllData data);

}  // namespace vrk::ext_storage
