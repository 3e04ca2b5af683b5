// Which clipboard vrk-api uses, chosen from the environment it runs in.
#pragma once

namespace vrk::sys {

// Installs the clipboard (set_clipboard_backend): the file clipboard when
// VRK_CLIPBOARD_FILE names a file (a test setting; it wins when set); else the
// desktop session's: Wayland when WAYLAND_DISPLAY names a compositor of this
// account or root that offers the data-control protocol (a refused one logs
// one WARN saying why, see clipboard_wayland.hpp); else X11 when DISPLAY is
// set (which also serves a Wayland desktop through XWayland); else none.
// Logs one INFO line that says which, or what was refused (never a text of
// the clipboard). Start-up calls it once.
void install_clipboard_from_environment();

}  // namespace vrk::sys
