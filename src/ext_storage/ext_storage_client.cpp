/*
 * Routes one card's data according to the settings in force at the time of the call. It takes a
 * fresh copy of them, resolves it, and passes the data on or drops it.
 */
#include "ext_storage/ext_storage_client.hpp"

#include <utility>

#include "core/log.hpp"
#include "ext_storage/ext_storage_client_sp_fs.hpp"

namespace vrk::ext_storage {

boost::asio::awaitable<void> dispatch_export_fs_all_data(commons::AllData data) {
    log::Span span(kExtStorageClientLogTarget, "dispatch_export_fs_all_data");
    log::event(kExtStorageClientLogTarget, log::Level::Debug, "Check if token info must be dispatched and exported to external storage");
    const commons::ExtStorageStatus status = resolve_ext_storage_settings(get_ext_storage_config());
    if (!status.activated || !status.mode) co_return;
    log::event(kExtStorageClientLogTarget, log::Level::Info, "External storage event received, dispatching to external storage");
    if (*status.mode == commons::ExtStorageMode::FS) {
        log::event(kExtStorageClientLogTarget, log::Level::Debug, "===> we have a storage client");
        // The export takes status by reference and starts running only at the co_await. That works
        // because status lives in this coroutine's frame until the export returns.
        auto exporting = export_all_data_to_folder(std::move(data), status);
        co_await std::move(exporting);
        co_return;
    }
    log::event(kExtStorageClientLogTarget, log::Level::Info, "No valid external storage type, dropping the export event");
}

}  // namespace vrk::ext_storage
