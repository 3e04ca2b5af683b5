// The desktop clipboard's text: read-and-empty for the registry's callback
// routes and the dialog helpers that answer through the clipboard, and empty.
//
// The clipboard itself is reached through a backend, chosen once at start-up
// from the environment (clipboard_choice.hpp): the desktop session's
// clipboard — Wayland through WAYLAND_DISPLAY where the compositor offers the
// data-control protocol (clipboard_wayland.hpp), else X11 through DISPLAY
// (clipboard_x11.hpp) — or the file the test setting VRK_CLIPBOARD_FILE
// names. Both desktop backends use only a display or compositor whose socket
// this account or root serves, bound every call (kClipboardCallBound), read
// at most kClipboardMostText and report a failed call alike
// (clipboard_text.hpp). Without one, the clipboard
// reads as one that cannot be opened: get_and_clear_clipboard answers
// PinEntryCancelled and clear_clipboard does nothing. Tests install one with
// set_clipboard_backend.
//
// A desktop clipboard is another program's: a call may wait for it (a bounded
// time). Coroutines use the co_ forms, which run the call on the blocking
// pool, so no event loop waits for a clipboard owner.
//
// The clipboard may hold a PIN or an agent token: its text is never logged.
// Calls in this process take turns, so one request's read-and-empty is never
// split by another's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/async_mutex.hpp"

namespace vrk::sys {

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;
    // The clipboard's Unicode text as UTF-8; absent when the clipboard cannot
    // be opened or holds no text.
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the clipboard's content by `text`; false when it cannot.
    virtual bool set_text(std::string_view text) = 0;
};

// A clipboard kept in a file (a test setting, standing in for the desktop's): the file's whole content is the clipboard text; emptying writes
// it empty, owner-only (0600); a file that cannot be read is a clipboard that
// cannot be opened.
std::shared_ptr<ClipboardBackend> file_clipboard(std::filesystem::path file);

// Installs `backend` (null: none); answers the previous one.
std::shared_ptr<ClipboardBackend> set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend);

// The clipboard's text, unchanged (not trimmed), and the clipboard emptied.
// PinEntryCancelled when the clipboard cannot be read or holds no valid text
// or a text over the bound, kClipboardMostText also after JSON escaping (it
// is left untouched then), or when the text is empty or only white space
// (the clipboard is emptied all the same). A clipboard that cannot be emptied
// does not change the answer; it is logged as a warning.
Result<std::string> get_and_clear_clipboard();

// Sets the clipboard's text to the empty text; a failure is logged, not answered.
void clear_clipboard();

// The two above for a coroutine, off its event loop.
boost::asio::awaitable<Result<std::string>> co_get_and_clear_clipboard();
boost::asio::awaitable<void> co_clear_clipboard();

// The one lock of every exchange through the clipboard that spans more than one
// call: a dialog helper that answers through it (held from the emptying before
// the helper starts to the reading after it ends) and the routes that read it.
// Held, no other such exchange can empty the clipboard or take its answer.
// Waiting does not block the calling thread:
//
//     auto turn = co_await clipboard_exchange_lock().lock();
//     clear_clipboard(); ... get_and_clear_clipboard();
core::AsyncMutex& clipboard_exchange_lock();

}  // namespace vrk::sys
