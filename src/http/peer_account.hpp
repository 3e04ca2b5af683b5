// Which account of this machine a loopback connection comes from.
//
// A TCP connection over loopback has both ends on this machine; the kernel
// knows which account owns the socket at the other end. vrk-api serves only
// the account that runs it (a page of that user, the user's own programs);
// another account reaches only the registry's callbacks, which carry a token
// of their own.
//
//     http::ConnectionEnds ends;
//     if (!http::connection_ends(fd, ends) || !http::is_loopback_address(ends.peer)) ... // not ours to judge
//     auto uid = http::peer_owner_by_netlink(ends);            // the kernel's socket diagnostics
//     if (!uid) uid = http::peer_owner_by_proc(ends);          // reads files: run it on the blocking pool
//     const bool other_account = !uid || *uid != ::geteuid();  // no owner found counts as another
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "http/message.hpp"

namespace vrk::http {

// The two ends of a TCP connection as this side sees them.
struct ConnectionEnds {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

// The ends of the connected socket `fd`; false when either cannot be read or
// is no IPv4 or IPv6 address.
bool connection_ends(int fd, ConnectionEnds& ends);

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
bool is_loopback_address(const sockaddr_storage& address);

// The uid owning the socket at the peer end of the connection, asked of the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, one exact inet_diag query
// by the four-tuple). The kernel answers within the request itself, so this
// never waits on anything but the kernel. Nothing when netlink is refused, no
// such socket is found, or no process holds it any more (its owner closed it).
std::optional<uid_t> peer_owner_by_netlink(const ConnectionEnds& ends);

// The same, read from "tcp" and "tcp6" of `net_folder` (the kernel's tables
// of TCP sockets), for systems that refuse netlink. Reads files that may be
// long: not on an event loop.
std::optional<uid_t> peer_owner_by_proc(const ConnectionEnds& ends,
                                        const std::filesystem::path& net_folder = "/proc/net");

// The requests vrk-api serves to another account: the registry's four
// callbacks (GET /ru/{id}, /clipboard, /event/ds-ping, /event/ds-ping/clipboard),
// matched as the router matches them.
bool registry_callback(const Request& head);

}  // namespace vrk::http
