// The clipboard of a Wayland session, through wl-clipboard's programs
// (`wl-paste`, `wl-copy`), which speak the compositor's data-control protocol.
//
// Only a compositor of this process's own account is used: each program run
// gets a connection of its own that this process opened and whose listening
// peer the kernel names as this account (passed as WAYLAND_SOCKET, so the
// program looks no name up). Each call runs the programs afresh (a fixed
// argument list, no shell, in a session of their own, with only /dev/null or
// a pipe of this call as their standard input, output and error, and only
// the session's folders, PATH and the locale as variables), so a compositor
// that restarts is reached again at the next call. Every call is bounded: a compositor or a clipboard
// owner that does not answer within kWaylandCallBound fails the call, and the
// programs it started are killed and collected before it returns.
//
// Reading lists the offered types first and asks for UTF-8 text only when
// there is some, so a clipboard that holds no text is left untouched.
// Setting a text makes wl-copy's own server own it until another program
// takes the clipboard over; the empty text is owned that way too, never
// cleared, so a clipboard manager that brings back a dropped selection does
// not bring back what was read.
//
// The clipboard's text is never logged, never put on a command line, and the
// buffers it passed through are wiped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "sys/clipboard.hpp"

namespace vrk::sys {

// The longest one clipboard call may take.
inline constexpr std::chrono::milliseconds kWaylandCallBound{1000};

// The most clipboard text read; a longer text reads as text that cannot be read.
inline constexpr std::size_t kWaylandMostText = 1024 * 1024;

// The Wayland clipboard of the session WAYLAND_DISPLAY names (a path, or a
// name in XDG_RUNTIME_DIR): null when it is unset, when `wl-paste` or
// `wl-copy` is not found on PATH, when the compositor there is another
// account's, or when it does not answer within kWaylandCallBound with a seat
// and a data-control manager among its globals.
std::shared_ptr<ClipboardBackend> wayland_clipboard_from_environment();

}  // namespace vrk::sys
