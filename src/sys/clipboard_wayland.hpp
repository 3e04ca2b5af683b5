// The clipboard of a Wayland session, through wl-clipboard's programs
// (`wl-paste`, `wl-copy`), which speak the compositor's data-control protocol.
//
// Only a compositor of this process's own account or root's is used: each
// program run gets a connection of its own that this process opened and
// whose listening peer the kernel names as this account or root, judged
// before a byte is sent (passed as WAYLAND_SOCKET, so the program looks no
// name up). The programs are taken only from a folder root alone can change
// (find_root_only_program), resolved once at start-up. Each call runs them
// afresh (bounded_run.hpp: a fixed argument list, no shell, a session of
// their own, only /dev/null or a pipe of this call as their standard input,
// output and error, and only the session's folders, PATH and the locale as
// variables), so a compositor that restarts is reached again at the next
// call. Every call is bounded by kClipboardCallBound: a compositor or a
// clipboard owner that does not answer within it fails the call, and the
// programs it started are killed and collected before it returns. A failed
// call logs one WARN (log_clipboard_failure).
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
#include <string>

#include "sys/clipboard.hpp"

namespace vrk::sys {

// The longest the start-up waits for the compositor's list of globals. A
// compositor that accepts and does not answer this soon still serves as the
// session's clipboard (one WARN says so); each call asks it again, within
// the call's bound, until it has listed what it offers.
inline constexpr std::chrono::milliseconds kWaylandProbeBound{50};

// The Wayland clipboard of the session WAYLAND_DISPLAY names (a path, or a
// name in XDG_RUNTIME_DIR): null when it is unset, or when the session it
// names is refused: no socket path, `wl-paste` or `wl-copy` not found on PATH
// in a folder only root can change, a compositor that cannot be reached, is
// another account's, or lists no seat or no data-control manager. A
// compositor that takes the connection and lists nothing within
// kWaylandProbeBound is not refused (see kWaylandProbeBound). A refusal logs one WARN saying
// why, and `refused` (when given) is set to that reason. `probe` replaces
// kWaylandProbeBound (a test that needs the compositor's verdict).
std::shared_ptr<ClipboardBackend> wayland_clipboard_from_environment(
    std::string* refused = nullptr, std::chrono::milliseconds probe = kWaylandProbeBound);

}  // namespace vrk::sys
