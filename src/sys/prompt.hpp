// Asking the user for one line of text in a box of the desktop.
//
// On Linux the box is zenity, found on PATH and run as a child with a fixed
// argument list (the title and the message only; what the user types comes
// back on its standard output and never goes through an argument). The wait
// holds no thread: the child's reaper reports its end. Without zenity or
// without a display (neither DISPLAY nor WAYLAND_DISPLAY set) the box counts
// as cancelled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vrk::sys {

struct PromptBox {
    std::string title;
    std::string message;
    bool hidden = false;  // typed characters are not shown
};

// The zenity arguments of a box (empty default text).
std::vector<std::string> zenity_arguments(const PromptBox& box);

// The text typed (without zenity's closing line break), or nothing when the
// box was cancelled or could not be shown.
boost::asio::awaitable<std::optional<std::string>> ask_text(PromptBox box);

}  // namespace vrk::sys
