/*
 * Serves the process's clipboard calls through one replaceable backend, and holds the backend that
 * keeps the clipboard in a file. A call copies the backend pointer out of the shared slot, then
 * waits for its turn, so calls never overlap on a backend. Reading checks the text before
 * emptying: a refused text stays on the clipboard, and its copy here is wiped. The turn covers a
 * single call; an exchange of several calls must hold clipboard_exchange_lock, which the functions
 * here do not take themselves.
 */
#include "sys/clipboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "core/blocking_pool.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "sys/clipboard_text.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

namespace {

using log::Level;

// Two locks, so that installing or looking up a backend never waits for a clipboard call in
// progress.
struct ClipboardSlot {
    std::mutex backend_mutex;  // guards backend
    std::shared_ptr<ClipboardBackend> backend;
    std::mutex use_mutex;  // one clipboard operation at a time
};

ClipboardSlot& slot() {
    static ClipboardSlot s;
    return s;
}

// The returned copy keeps the backend alive for the running call even when set_clipboard_backend
// replaces it meanwhile.
std::shared_ptr<ClipboardBackend> current_backend() {
    std::lock_guard lock(slot().backend_mutex);
    return slot().backend;
}

void empty_clipboard(ClipboardBackend* backend) {
    if (!backend || !backend->set_text(""))
        log::event(kSystemTarget, Level::Warn, "the clipboard could not be emptied");
}

class FileClipboard final : public ClipboardBackend {
public:
    explicit FileClipboard(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> read_text() override {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string text;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                OPENSSL_cleanse(buf, sizeof buf);
                OPENSSL_cleanse(text.data(), text.size());
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        OPENSSL_cleanse(buf, sizeof buf);
        ::close(fd);
        return text;
    }

    bool set_text(std::string_view text) override {
        // O_TRUNC empties the file on opening, so an empty text needs no write. The mode given
        // here applies only to a file being created, hence the fchmod for one that already exists.
        // O_NOFOLLOW fails the call when the last path component is a symbolic link.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        bool ok = ::fchmod(fd, 0600) == 0;
        std::size_t done = 0;
        while (ok && done < text.size()) {
            // A write may take only part of the text; `done` marks where the next one goes on.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += static_cast<std::size_t>(n);
        }
        // close() stands first so that it runs even when `ok` is already false.
        return ::close(fd) == 0 && ok;
    }

private:
    std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> file_clipboard(std::filesystem::path file) {
    return std::make_shared<FileClipboard>(std::move(file));
}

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
        wipe_text(*text);
        return VRKError::PinEntryCancelled;
    }
    // A text whose answer the registry would not read whole is one that
    // cannot be read: it stays where it is.
    if (json::escaped_size(*text) > kClipboardMostText) {
        // Escaping can push a short text over the bound: 700,000 control characters at six bytes
        // each make 4,200,000, more than 4,194,304.
        wipe_text(*text);
        return VRKError::PinEntryCancelled;
    }
    // Emptied before the white space check, so a blank text is removed too although the answer is
    // PinEntryCancelled.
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

boost::asio::awaitable<Result<std::string>> co_get_and_clear_clipboard() {
    co_return co_await core::on_blocking_pool([] { return get_and_clear_clipboard(); });
}

boost::asio::awaitable<void> co_clear_clipboard() {
    co_await core::on_blocking_pool([] { clear_clipboard(); });
}

}  // namespace vrk::sys
