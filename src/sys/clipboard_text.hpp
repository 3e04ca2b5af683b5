// What every clipboard backend shares: its bounds, and the buffers its text
// passes through, wiped once done with.
//
// The clipboard may hold a PIN, a code word or an agent token. A backend
// keeps it only in buffers it wipes: append_wiped grows a buffer without
// leaving a copy behind in freed memory, wipe_text empties one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vrk::sys {

// The longest one clipboard call may take, whichever backend serves it: a
// display, compositor or owner that does not answer within it fails the call.
inline constexpr std::chrono::milliseconds kClipboardCallBound{1000};

// The most clipboard text any backend reads; a longer text reads as text
// that cannot be read, and stays where it is. The registry reads every
// answer an instance may give with such a text (see reg_calls).
inline constexpr std::size_t kClipboardMostText = 4u << 20;

// Overwrites `text` and leaves it empty.
void wipe_text(std::string& text) noexcept;

// Appends `size` bytes at `data` to `to`; when `to` must grow, the old
// buffer is wiped before it is released.
void append_wiped(std::string& to, const char* data, std::size_t size);

}  // namespace vrk::sys
