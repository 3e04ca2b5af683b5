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
// Not activated: nothing more than the DEBUG line. Mode "fs": the file
// writer (which writes nothing yet). Mode "none" or "vault": INFO, dropped.
// Never fails: the caller's answer does not depend on it.
boost::asio::awaitable<void> dispatch_export_fs_all_data(commons::AllData data);

}  // namespace vrk::ext_storage
