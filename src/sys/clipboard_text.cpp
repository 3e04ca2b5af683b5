/*
 * Wipes and grows the strings that hold clipboard text, and writes the common warning for a failed
 * call.
 */
#include "sys/clipboard_text.hpp"

#include <algorithm>

#include <string>

#include <openssl/crypto.h>

#include "core/log.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

void wipe_text(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// `data` must not point into `to`, whose old buffer is wiped on growth. Capacity at least doubles:
// 90 bytes in a capacity of 100 plus 20 more reserves max(200, 110) = 200.
void append_wiped(std::string& to, const char* data, std::size_t size) {
    if (to.capacity() < to.size() + size) {
        std::string bigger;
        bigger.reserve(std::max(to.capacity() * 2, to.size() + size));
        bigger.append(to);
        wipe_text(to);
        to.swap(bigger);
    }
    to.append(data, size);
}

void log_clipboard_failure(std::string_view backend, std::string_view display, std::string_view reason) {
    log::event(kSystemTarget, log::Level::Warn, "clipboard call failed: " + std::string(reason),
               {{"backend", log::quoted(backend)}, {"display", log::quoted(display)}});
}

}  // namespace vrk::sys
