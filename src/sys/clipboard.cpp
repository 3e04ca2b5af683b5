#include "sys/clipboard.hpp"

#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

namespace {

using log::Level;

struct ClipboardSlot {
    std::mutex backend_mutex;  // guards backend
    std::shared_ptr<ClipboardBackend> backend;
    std::mutex use_mutex;  // one clipboard operation at a time
};

ClipboardSlot& slot() {
    static ClipboardSlot s;
    return s;
}

std::shared_ptr<ClipboardBackend> current_backend() {
    std::lock_guard lock(slot().backend_mutex);
    return slot().backend;
}

void empty_clipboard(ClipboardBackend* backend) {
    if (!backend || !backend->set_text(""))
        log::event(kSystemTarget, Level::Warn, "the clipboard could not be emptied");
}

}  // namespace

std::shared_ptr<ClipboardBackend> set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend) {
    std::lock_guard lock(slot().backend_mutex);
    return std::exchange(slot().backend, std::move(backend));
}

Result<std::string> get_and_clear_clipboard() {
    log::Span span(kSystemTarget, "get_and_clear_clipboard");
    const auto backend = current_backend();
    std::lock_guard turn(slot().use_mutex);
    if (!backend) return VRKError::PinEntryCancelled;
    auto text = backend->read_text();
    if (!text) return VRKError::PinEntryCancelled;
    if (!unicode::is_valid_utf8(*text)) {
        OPENSSL_cleanse(text->data(), text->size());
        return VRKError::PinEntryCancelled;
    }
    empty_clipboard(backend.get());
    if (unicode::trim(*text).empty()) return VRKError::PinEntryCancelled;
    return std::move(*text);
}

core::AsyncMutex& clipboard_exchange_lock() {
    static core::AsyncMutex lock;
    return lock;
}

void clear_clipboard() {
    log::Span span(kSystemTarget, "clear_clipboard");
    const auto backend = current_backend();
    if (!backend) return;  // no clipboard here: nothing to empty
    std::lock_guard turn(slot().use_mutex);
    empty_clipboard(backend.get());
}

}  // namespace vrk::sys
