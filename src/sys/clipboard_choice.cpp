/*
 * Picks the clipboard backend from environment variables, trying the test file, then Wayland, then
 * X11, and installs the first that is available. Each branch installs its backend, logs the choice
 * and returns, so the order of the branches is the order of preference. When none fits, nothing is
 * installed and the log line tells a refused Wayland session from an environment that names no
 * session.
 */
#include "sys/clipboard_choice.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "sys/clipboard.hpp"
#include "sys/clipboard_wayland.hpp"
#include "sys/clipboard_x11.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

namespace {

// A variable set to the empty text counts as not set, so DISPLAY="" does not choose X11.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

void announce(std::string_view message, log::Fields fields = {}) {
    log::event(kSystemTarget, log::Level::Info, message, fields);
}

}  // namespace

void install_clipboard_from_environment() {
    if (const auto file = environment("VRK_CLIPBOARD_FILE")) {
        set_clipboard_backend(file_clipboard(*file));
        announce("the clipboard is the file VRK_CLIPBOARD_FILE names (a test setting)");
        return;
    }
    // A Wayland session's own clipboard, where its compositor offers data-control;
    // else X11, which a Wayland desktop also serves through XWayland.
    std::string wayland_refused;
    if (auto wayland = wayland_clipboard_from_environment(&wayland_refused)) {
        set_clipboard_backend(std::move(wayland));
        announce("the clipboard is the Wayland session's", {{"display", log::quoted(*environment("WAYLAND_DISPLAY"))}});
        return;
    }
    if (const auto display = environment("DISPLAY")) {
        set_clipboard_backend(x11_clipboard(*display));
        announce("the clipboard is the X11 session's", {{"display", log::quoted(*display)}});
        return;
    }
    // A reason is filled in only when WAYLAND_DISPLAY is set and not empty, so the dereference
    // below has a value.
    if (!wayland_refused.empty()) {
        announce("no desktop clipboard: the Wayland session WAYLAND_DISPLAY names was refused (" + wayland_refused +
                     ") and DISPLAY is not set",
                 {{"display", log::quoted(*environment("WAYLAND_DISPLAY"))}});
        return;
    }
    announce("no desktop clipboard: the environment names no desktop session (DISPLAY, WAYLAND_DISPLAY)");
}

}  // namespace vrk::sys
