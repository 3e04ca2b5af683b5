// Whether an address is one of this machine's, as the kernel says at the
// moment of asking (which account a device belongs to: peer_device.hpp).
//
//     const auto end = http::end_of(address);               // as the kernel's socket table holds it
//     const http::MachineAddress machine = http::this_machines_address(address);
//     if (!machine.local) ...                               // elsewhere, reached by machine.interface
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace vrk::http {

// An address and port as the kernel matches sockets by them and its tables
// hold them: the address in network order, four 32-bit words (an IPv4
// address in the first, the rest zero), the port in host order. An
// IPv4-mapped IPv6 address is the IPv4 one.
struct End {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;

    bool operator==(const End&) const = default;
};

// The end of `address`; nothing when it is no IPv4 or IPv6 address.
std::optional<End> end_of(const sockaddr_storage& address);

// The socket address of `end`, in its own family.
sockaddr_storage address_of(const End& end);

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
bool is_loopback_address(const sockaddr_storage& address);

// Whether an address is one of this machine's, as the kernel says at the
// moment of asking (addresses come and go): the entry of its routing table
// the address matches is a local one (RTM_GETROUTE), on any interface, in
// either family, an IPv4-mapped address as the IPv4 one, a link-local one on
// its own interface. Where netlink cannot be asked, whether a socket can bind
// the address (and for one that is not this machine's, the device of the
// longest prefix of the kernel's route files that holds it). `interface` is
// the device that entry names (0 when not known): the one holding a local
// address, the one packets to any other address leave by. When neither
// answers, the address counts as this machine's: a peer judged by it must
// then be found by its socket.
struct MachineAddress {
    bool local = true;
    std::uint32_t interface = 0;
};
MachineAddress this_machines_address(const sockaddr_storage& address);


}  // namespace vrk::http
