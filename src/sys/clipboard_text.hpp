// What every clipboard backend shares: its bounds, the buffers its text
// passes through, wiped once done with, and how it reports a failed call.
//
// The clipboard may hold a PIN, a code word or an agent token. A backend
// keeps it only in buffers it wipes: append_wiped grows a buffer without
// leaving a copy behind in freed memory, wipe_text empties one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vrk::sys {

// The longest one clipboard call may take, whichever backend serves it: a
// display, compositor or owner that does not answer within it fails the call.
inline constexpr std::chrono::milliseconds kClipboardCallBound{1000};

// The most clipboard text any backend reads; a longer text reads as text
// that cannot be read, and stays where it is. The same holds for a text that
// JSON escaping would make longer than this (json::escaped_size: a control
// character takes six), so the answer of GET /clipboard never exceeds
// kClipboardMostAnswer.
inline constexpr std::size_t kClipboardMostText = 4u << 20;

// What the answer of GET /clipboard holds besides the escaped text: the
// envelope's keys, the quotation marks and the signature (the base64 of an
// RSA signature: 2,732 characters for a 16,384-bit key), with room to spare.
inline constexpr std::size_t kClipboardAnswerEnvelope = 16u << 10;

// The longest answer an instance gives the registry: what the registry reads
// of every answer of an instance it calls back.
inline constexpr std::size_t kClipboardMostAnswer = kClipboardMostText + kClipboardAnswerEnvelope;

// Overwrites `text` and leaves it empty.
void wipe_text(std::string& text) noexcept;

// Appends `size` bytes at `data` to `to`; when `to` must grow, the old
// buffer is wiped before it is released.
void append_wiped(std::string& to, const char* data, std::size_t size);

// The one report of a clipboard call that failed (a display or compositor
// that cannot be reached, is another account's, did not answer in time, a
// text over the bound): one WARN "clipboard call failed: " + `reason`, with
// the backend ("X11", "Wayland") and its display or socket as fields. Never
// give it the clipboard's text. A clipboard that holds no text is no failure.
void log_clipboard_failure(std::string_view backend, std::string_view display, std::string_view reason);

}  // namespace vrk::sys
