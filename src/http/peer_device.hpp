// Which account may have written the packets of a peer that is not on this
// machine, judged by the devices they came by: the device the kernel routes
// the peer's address by, and the devices below it.
//
//     const MachineAddress address = http::this_machines_address(ends.peer);
//     auto device = http::peer_device_alone(address.interface);          // one question
//     if (!device) device = http::peer_device(address.interface, ends.peer);  // blocking pool
//     if (device->given_away) ...    // device->account(): the account's, or nothing: refused
//
// A tun/tap device root gave to an account (or a group) carries whatever that
// account writes into it, from any address. Such a device may lie below the
// one the route names: a port of a bridge, the lower device of a macvlan, an
// ipvlan, a macvtap or a VLAN, a slave of a bond. A peer on a bridge is
// judged by the port its address was learnt on: the neighbour table gives
// its link-layer address on the routed device, the bridge's forwarding
// database the port that address was learnt on. A peer on a device stacked
// on one other is judged by that lower device. Where the device the peer
// came by cannot be told (no neighbour entry, a port that learns nothing, a
// forwarding database that cannot be read, a bond), a device with an
// account's tun/tap anywhere below it has no known owner.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vrk::http {

struct PeerDevice {
    // An account other than root's may have written the peer's packets.
    bool given_away = false;
    // The tun/tap device's owner and group, when the device was told.
    std::optional<uid_t> owner{};
    std::optional<gid_t> group{};

    // The account the peer is then judged as: the owner of the device it came
    // by when no group shares it; nothing (refused) otherwise.
    std::optional<uid_t> account() const { return group ? std::nullopt : owner; }
};

// The judgement of a peer whose address the kernel routes by device
// `interface` where that device alone tells it (one RTM_GETLINK, else a few
// files of its sysfs folder): a tun/tap device, or one with no devices below
// it, or none (0), or a device sysfs does not show as this namespace's.
// Nothing when the devices below it must be judged (peer_device).
std::optional<PeerDevice> peer_device_alone(std::uint32_t interface);

// The judgement of a peer at `peer` whose address the kernel routes by
// device `interface` (0: not known, nothing given away). Asked of netlink
// (the links, the neighbour table, the bridges' forwarding databases), else
// read from sysfs ("tun_flags", "owner", "group", "lower_*", "brif",
// "brforward") and /proc/net/arp. Dumps the kernel's tables and reads
// files: not on an event loop.
PeerDevice peer_device(std::uint32_t interface, const sockaddr_storage& peer);

}  // namespace vrk::http
