// The socket of an X display, opened and judged by vrk-api itself before a
// byte is sent, and the display's cookie from the X authority file.
//
// `:N` and `unix:N` are the Unix socket /tmp/.X11-unix/XN, then the abstract
// socket of that name (as X servers listen on both); each is judged by the
// account of the process that listens on it (SO_PEERCRED): this account or
// root, else it is not used. A display with a host (`localhost:10`,
// `127.0.0.1:1`, `host:0`) is TCP port 6000+N; when the server answers at a
// loopback address or one of this machine's, the kernel's socket table says
// which account owns the socket at the other end (as the servers judge their
// own peers), and only this account or root is used. A display on another
// machine is used as X clients use it: its cookie is its only check. No other
// transport is tried.
//
//     const auto server = open_x_display(":1", deadline);
//     if (server.outcome == XOpen::connected) ... server.fd, server.auth ...
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::sys {

// What DISPLAY names: [tcp/|unix/][host]:number[.screen].
struct XDisplayName {
    bool tcp = false;   // a host was named (other than "unix")
    std::string host;   // tcp: the host, without the brackets of an IPv6 address
    int number = 0;
    int screen = 0;
};

// Nothing for a form this backend does not open (DECnet's "::", no number,
// a number out of range, a path).
std::optional<XDisplayName> parse_x_display(std::string_view display);

// One entry of an X authority file (the form of libXau: each field a 16-bit
// big-endian length and its bytes, the family a 16-bit number).
struct XAuthority {
    std::uint16_t family = 0;
    std::string address;
    std::string number;
    std::string name;
    std::string data;  // the secret
    ~XAuthority();
};

inline constexpr std::uint16_t kXFamilyInternet = 0;
inline constexpr std::uint16_t kXFamilyInternet6 = 6;
inline constexpr std::uint16_t kXFamilyLocal = 256;
inline constexpr std::uint16_t kXFamilyWild = 65535;

// The entries of an authority file's bytes, up to the first one that is cut
// off.
std::vector<XAuthority> parse_x_authority(std::span<const char> bytes);

// The entry X clients take for a display: the first one of the cookie kind
// this backend speaks (MIT-MAGIC-COOKIE-1) whose family and address are the
// connection's (or of the wild family) and whose number is the display's (or
// empty).
std::optional<XAuthority> pick_x_authority(const std::vector<XAuthority>& entries, std::uint16_t family,
                                           std::string_view address, int number);

enum class XOpen { connected, unreachable, foreign, no_answer };

// A judged connection to an X server, not yet spoken on, and the cookie to
// give it (none: no entry for the display).
struct XServerSocket {
    XOpen outcome = XOpen::unreachable;
    int fd = -1;  // connected: the caller's to close
    int screen = 0;
    std::optional<XAuthority> auth;
};

// Opens the display `display` names (the form of DISPLAY), within
// `deadline`; the cookie comes from XAUTHORITY, else ~/.Xauthority.
XServerSocket open_x_display(const std::string& display, std::chrono::steady_clock::time_point deadline);

}  // namespace vrk::sys
