// The CLIPBOARD selection of an X display (X11, or a Wayland desktop through
// XWayland), through libxcb.
//
// One thread of the backend holds a connection to the display and does all X
// work; a call hands it a job and waits at most kClipboardCallBound for the answer.
// A display that cannot be reached, an owner that never answers, or a thread
// still busy with an earlier job is a failed call then, never a longer wait.
//
// Reading asks the owner for UTF8_STRING (incremental transfers included, up
// to kClipboardMostText bytes; the rest of a larger one is taken unread to
// its end, so the owner keeps its text); an owner that offers no UTF-8 text
// (an image) is a clipboard without text. Setting makes the backend the owner of CLIPBOARD,
// serving the text (the empty text, when the clipboard is emptied) as TARGETS,
// TIMESTAMP and UTF8_STRING until another program takes it. The backend stays
// the owner rather than dropping ownership: a clipboard manager puts the old
// text back when a selection loses its owner, but takes the owner's (empty)
// text when an owner is there.
//
// Only an X server of this account or root is used, judged before a byte is
// sent (sys/x11_display.hpp): once the user's session has ended, its display
// number is anyone's to take. libxcb speaks on a socket pair whose other end
// relays the server's stream whole unit by whole unit (sys/x11_relay.hpp), so
// no unit beyond kClipboardMostText and a margin is ever read; every length
// of a reply is checked against the bytes it carries before it sizes a copy
// or a wipe, and a reply that does not hold what it announces ends the
// exchange and the connection. The connection is made on first use and again
// after the display went away (an X server that ended and started again on
// the same display is reached by the next call). The text served and read is
// wiped from the backend's buffers once done with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sys/clipboard.hpp"
#include "sys/clipboard_text.hpp"
#include "sys/x11_display.hpp"

namespace vrk::sys {

// The clipboard of the X display named `display` (the form of DISPLAY, e.g.
// ":1"); the X authority comes from XAUTHORITY (or ~/.Xauthority) as usual.
std::shared_ptr<ClipboardBackend> x11_clipboard(std::string display);

// Opens a judged connection to the server, within the deadline.
using XConnector = std::function<XServerSocket(std::chrono::steady_clock::time_point deadline)>;

// The same on the server `connect` opens (a test's or a fuzzer's);
// `display` names it in the log.
std::shared_ptr<ClipboardBackend> x11_clipboard_on(std::string display, XConnector connect);

}  // namespace vrk::sys
