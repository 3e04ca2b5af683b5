// Which account of this machine a connection comes from.
//
// Whatever the addresses of a TCP connection, when the kernel holds the
// socket at its other end (it is in this network namespace's socket table,
// found by the connection's four-tuple) the peer is a program of this
// machine, and the kernel knows which account owns that socket. vrk-api
// serves only the account that runs it (a page of that user, the user's own
// programs); another account reaches only the registry's callbacks, which
// carry a token of their own, and only when it is root (a registry run as a
// system service).
//
//     http::ConnectionEnds ends;
//     if (!http::connection_ends(fd, ends)) ...                 // refused: nothing to judge by
//     auto peer = http::ask_peer_owner_by_netlink(ends);        // the kernel's socket diagnostics
//     if (!peer.answered) peer = http::find_peer_in_tables(ends);  // reads files: run it on the blocking pool
//     if (!peer.answered) ...                                   // refused: a lookup that fails finds no owner
//     if (!peer.found && http::this_machines_address(ends.peer).local)  // a socket bound to a device (or loopback)
//         peer = http::find_bound_peer_by_netlink(ends, ...);   // on the blocking pool; not found: refused
//     else if (!peer.found && http::peer_device(...).given_away) ...   // that device's account
//     if (peer.found) ... peer.uid == ::geteuid() ...            // local: its account decides
//     else ...                                                   // not on this machine (or namespace)
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "http/machine_address.hpp"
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

// What the kernel's socket table says of the peer end of a connection.
// `answered` is false only when the table could not be read (netlink
// refused or silent, the tables unreadable): then nothing is known of the
// peer. When it is true, `found` tells whether the kernel holds the socket at
// the other end, which makes the peer local whatever its address (loopback,
// any address of this machine, IPv4-mapped, link-local); a peer in another
// network namespace or on another machine is not found, and neither is a
// socket bound to a device by the exact lookup (see
// find_bound_peer_by_netlink). `uid` is the owner of a socket found: nothing
// for one no process holds any more (the client closed it before it was
// looked up).
struct PeerSocket {
    bool answered = false;
    bool found = false;
    std::optional<uid_t> uid{};
};

// The peer's socket, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, one exact inet_diag query by the four-tuple). The
// kernel answers within the request itself, so this never waits on anything
// but the kernel. Not answered when netlink is refused, or before it has ever
// found a socket here when it says it has none (the kernel may lack TCP
// diagnostics): then only the kernel's tables can tell.
PeerSocket ask_peer_owner_by_netlink(const ConnectionEnds& ends);

// What the kernel's answer `answer` to that exact query says of the socket
// whose own end is `peer` and whose remote end is `local`: one socket, or an
// error. "No such socket" is an answer only when `netlink_known` (the kernel
// has found a socket here before). Not answered for an answer of another
// socket or any other error. That the answer is the query's own (its
// sequence number) is the caller's to check.
PeerSocket read_lookup_answer(std::span<const char> answer, const End& peer, const End& local, bool netlink_known);

// The owner that answer names; nothing when it names none.
std::optional<uid_t> peer_owner_by_netlink(const ConnectionEnds& ends);

// The peer's socket where the exact lookup cannot find it: a socket bound to
// a device (SO_BINDTODEVICE) is found only by a lookup that names that
// device. Asked again with `interface` (the device holding the peer's
// address), then as a listing of the sockets on the connection's two ports
// (the kernel passes over every other port), each checked by its four-tuple,
// the IPv6 sockets of an IPv4 connection (IPv4-mapped) included. Answered
// when the listing could be read to its end; not answered when netlink is
// refused or fails. The kernel walks its whole table of connections for a
// listing: not on an event loop.
PeerSocket find_bound_peer_by_netlink(const ConnectionEnds& ends, std::uint32_t interface);

// The same, read from "tcp" and "tcp6" of `net_folder` (the kernel's tables
// of TCP sockets), for systems that refuse netlink. Not answered when the
// table of the connection's family cannot be read. Reads files that may be
// long: not on an event loop.
PeerSocket find_peer_in_tables(const ConnectionEnds& ends, const std::filesystem::path& net_folder = "/proc/net");

// The owner that answer names; nothing when it names none.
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
    // The socket's inode (its name in /proc/<pid>/fd is "socket:[inode]").
    std::uint64_t inode = 0;
};

// The TCP sockets listening on `port`, at any address, IPv4 and IPv6, asked
// of the kernel's socket diagnostics. Nothing when netlink is refused.
std::optional<std::vector<ListeningSocket>> listeners_by_netlink(std::uint16_t port);

// The same, read from "tcp" and "tcp6" of `net_folder`. Reads files: not on
// an event loop.
std::vector<ListeningSocket> listeners_by_proc(std::uint16_t port,
                                               const std::filesystem::path& net_folder = "/proc/net");

// The requests vrk-api serves to root when root is another account (a
// registry run as a system service): the registry's four callbacks (GET /ru/{id}, /clipboard,
// /event/ds-ping, /event/ds-ping/clipboard), matched as the router matches
// them.
bool registry_callback(const Request& head);

}  // namespace vrk::http
