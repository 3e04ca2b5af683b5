/*
 * Keeps one process-wide settings record behind a mutex and turns its texts into typed values.
 * Readers take a copy and hand it to resolve_ext_storage_settings, which touches no shared state.
 * Before the first set call, a reader gets the defaults of ExtStorageConfig.
 */
#include "ext_storage/ext_storage.hpp"

#include <mutex>

#include "core/log.hpp"

namespace vrk::ext_storage {

namespace {

struct Store {
    std::mutex mutex;
    ExtStorageConfig config;
};

Store& store() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static Store s;
    return s;
}

std::string diagnostic_form(const ExtStorageConfig& c) {
    return "ExtStorageConfig { activated: " + std::string(c.activated ? "true" : "false") + ", mode: " +
           log::quoted(c.mode) + ", path: " + log::quoted(c.path) +
           ", overwrite: " + (c.overwrite ? "true" : "false") + ", format: " + log::quoted(c.format) +
           ", poll: " + std::to_string(c.poll) + " }";
}

}  // namespace

void set_ext_storage_config(ExtStorageConfig config) {
    log::Span span(kTarget, "set_ext_storage_config");
    // Must come before the move below, which takes the texts out of config.
    log::event(kTarget, log::Level::Info, "set_ext_storage_config: " + diagnostic_form(config));
    std::lock_guard lock(store().mutex);
    store().config = std::move(config);
}

ExtStorageConfig get_ext_storage_config() {
    log::Span span(kTarget, "get_ext_storage_config");
    ExtStorageConfig copy;
    {
        std::lock_guard lock(store().mutex);
        copy = store().config;
    }
    // The lock is already released here, so logging does not hold up other readers.
    if (log::enabled(kTarget, log::Level::Debug))
        log::event(kTarget, log::Level::Debug, "get_ext_storage_config: " + diagnostic_form(copy));
    return copy;
}

commons::ExtStorageStatus resolve_ext_storage_settings(const ExtStorageConfig& c) {
    using commons::ExtStorageFormat;
    using commons::ExtStorageMode;
    commons::ExtStorageStatus status;
    status.activated = c.activated;
    // A text that matches no branch leaves status.mode untouched.
    if (c.mode.empty() || c.mode == "none") {
        status.mode = ExtStorageMode::NONE;
    } else if (c.mode == "fs") {
        status.mode = ExtStorageMode::FS;
    } else if (c.mode == "vault") {
        status.mode = ExtStorageMode::VAULT;
    }
    if (!c.path.empty()) status.path = c.path;
    status.overwrite = c.overwrite;
    if (c.format == "json") {
        status.format = ExtStorageFormat::JSON;
    } else if (c.format == "xml") {
        status.format = ExtStorageFormat::XML;
    } else if (c.activated) {
        // An unknown format such as "csv" becomes JSON when activated, and stays unresolved
        // otherwise.
        status.format = ExtStorageFormat::JSON;
    }
    status.poll = c.poll;
    return status;
}

}  // namespace vrk::ext_storage
