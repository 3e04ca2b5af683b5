#include "ext_storage/ext_storage_client.hpp"

#include <utility>

#include "core/log.hpp"

namespace vrk::ext_storage {

boost::asio::awaitable<void> dispatch_export_fs_all_data(commons::AllData data) {
    log::Span span(kExtStorageClientLogTarget, "dispatch_export_fs_all_data");
    log::event(kExtStorageClientLogTarget, log::Level::Debug, "Check if token info must be dispatched and exported to external storage");
    const ExtStorageConfig config = get_ext_storage_config();
    const bool known_mode = config.mode == "fs" || config.mode == "vault" || config.mode == "none";
    if (!config.activated || !known_mode) co_return;
    log::event(kExtStorageClientLogTarget, log::Level::Info, "External storage event received, dispatching to external storage");
    if (config.mode == "fs") {
        log::event(kExtStorageClientLogTarget, log::Level::Debug, "===> we have a storage client");
        // The file writer comes with the external-storage export; until then
        // the data is dropped here.
        static_cast<void>(data);
        co_return;
    }
    log::event(kExtStorageClientLogTarget, log::Level::Info, "No valid external storage type, dropping the export event");
}

}  // namespace vrk::ext_storage
