// Which account of this machine a loopback connection comes from.
//
// A TCP connection over loopback has both ends on this machine; the kernel
// knows which account owns the socket at the other end. vrk-api serves only
// the account that runs it (a page of that user, the user's own programs);
// another account reaches only the registry's callbacks, which carry a token
// of their own, and only when it is the account running the registry (the
// owner of the registry's listening socket).
//
//     http::ConnectionEnds ends;
//     if (!http::connection_ends(fd, ends) || !http::is_loopback_address(ends.peer)) ... // not ours to judge
//     auto asked = http::ask_peer_owner_by_netlink(ends);      // the kernel's socket diagnostics
//     auto uid = asked.answered ? asked.uid                     // the kernel's answer is final
//                               : http::peer_owner_by_proc(ends);  // reads files: run it on the blocking pool
//     const bool other_account = !uid || *uid != ::geteuid();  // no owner found counts as another
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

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

// What the kernel's socket diagnostics said of the peer end of a connection.
// `answered` is false only when netlink could not be asked (refused, no
// answer): then only the kernel's tables can tell. When it is true, `uid` is
// the kernel's final word: nothing for a socket no process holds any more
// (the client closed it before it was looked up) or that is gone.
struct NetlinkOwner {
    bool answered = false;
    std::optional<uid_t> uid{};
};
NetlinkOwner ask_peer_owner_by_netlink(const ConnectionEnds& ends);

// The same, read from "tcp" and "tcp6" of `net_folder` (the kernel's tables
// of TCP sockets), for systems that refuse netlink. Reads files that may be
// long: not on an event loop.
std::optional<uid_t> peer_owner_by_proc(const ConnectionEnds& ends,
                                        const std::filesystem::path& net_folder = "/proc/net");

// A TCP socket in the LISTEN state: the address it is bound to and the uid
// owning it.
struct ListeningSocket {
    sockaddr_storage address{};
    uid_t uid = 0;
    // An IPv6 socket that takes no IPv4 connections (IPV6_V6ONLY); only
    // netlink tells, the tables do not.
    bool v6only = false;
};

// The TCP sockets listening on `port`, at any address, IPv4 and IPv6, asked
// of the kernel's socket diagnostics. Nothing when netlink is refused.
std::optional<std::vector<ListeningSocket>> listeners_by_netlink(std::uint16_t port);

// The same, read from "tcp" and "tcp6" of `net_folder`. Reads files: not on
// an event loop.
std::vector<ListeningSocket> listeners_by_proc(std::uint16_t port,
                                               const std::filesystem::path& net_folder = "/proc/net");

// The one account whose listening sockets of `listeners` take connections to
// one of the loopback addresses `targets` at their port: a socket bound to
// that address, or to the wildcard of its family (an IPv6 wildcard also takes
// IPv4, unless it is known to be IPv6 only). Targets that are not on loopback are passed over. Nothing when no
// socket takes them, or when sockets of two accounts do (which of them a
// connection reaches cannot be told).
std::optional<uid_t> owner_of_listeners(const std::vector<ListeningSocket>& listeners,
                                        const std::vector<sockaddr_storage>& targets);

// The requests vrk-api serves to the registry's account when that is another
// account: the registry's four callbacks (GET /ru/{id}, /clipboard,
// /event/ds-ping, /event/ds-ping/clipboard), matched as the router matches
// them.
bool registry_callback(const Request& head);

}  // namespace vrk::http
