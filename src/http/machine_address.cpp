#include "http/machine_address.hpp"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <net/if.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/kernel_tables.hpp"
#include "http/netlink_socket.hpp"

namespace vrk::http {

namespace {

// Whether a socket of `address`'s family can bind it (port 0, no port taken):
// the kernel's own test of an address of this machine. Nothing when the
// socket cannot be made or the bind fails otherwise.
std::optional<bool> binds(const sockaddr_storage& address) {
    const netlink::Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    const int on = 1;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_storage bound = address;
    socklen_t length = sizeof(sockaddr_in);
    if (bound.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(bound).sin6_port = 0;
        reinterpret_cast<sockaddr_in6&>(bound).sin6_flowinfo = 0;
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in&>(bound).sin_port = 0;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length) == 0) return true;
    if (errno == EADDRNOTAVAIL) return false;
    return std::nullopt;
}

// The error an answer carries; nothing when it carries none or is cut.
std::optional<int> error_of(const nlmsghdr& header) {
    if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
    return -static_cast<const nlmsgerr*>(NLMSG_DATA(&header))->error;
}

// The entry of the kernel's routing table that `address` matches, asked as
// `ip route get <address> fibmatch` asks it: local or not, and the device it
// names. Nothing when netlink is refused or the kernel answers otherwise.
std::optional<MachineAddress> route_of(const End& address, std::uint32_t scope) {
    const std::size_t address_size = address.family == AF_INET ? 4 : 16;
    rtmsg fixed{};
    fixed.rtm_family = static_cast<unsigned char>(address.family);
    fixed.rtm_dst_len = static_cast<unsigned char>(address_size * 8);
    fixed.rtm_flags = RTM_F_FIB_MATCH;
    netlink::Request<rtmsg> request(RTM_GETROUTE, fixed);
    request.add(RTA_DST, address.words.data(), address_size);
    if (scope != 0) request.add(RTA_OIF, &scope, sizeof scope);

    alignas(nlmsghdr) std::array<char, 4096> buffer{};
    const nlmsghdr* header = netlink::ask(NETLINK_ROUTE, request, buffer);
    if (header == nullptr) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR) {
        // No route there, or one that refuses: no address of this machine.
        switch (error_of(*header).value_or(0)) {
            case ENETUNREACH:
            case EHOSTUNREACH:
            case EACCES:
            case EPERM:
                return MachineAddress{.local = false};
            default:
                return std::nullopt;
        }
    }
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    MachineAddress answer{.local = route->rtm_type == RTN_LOCAL};
    int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t))
            std::memcpy(&answer.interface, RTA_DATA(attribute), sizeof answer.interface);
    }
    return answer;
}

// The bytes of hexadecimal text as the kernel prints them: an IPv4 address
// or mask as the value it holds in network order, an IPv6 address as its
// bytes.
bool parse_hex(std::string_view text, std::span<std::uint8_t> bytes, bool as_value) {
    if (text.size() != bytes.size() * 2) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
    }
    // "0100007F" is 127.0.0.1 held in a little-endian word: its bytes backwards.
    if (as_value && bytes.size() == 4 && htonl(1) != 1) std::reverse(bytes.begin(), bytes.end());
    return true;
}

// Whether `address` lies in the first `prefix` bits of `network`.
bool in_prefix(std::span<const std::uint8_t> address, std::span<const std::uint8_t> network, unsigned prefix) {
    for (unsigned bit = 0; bit < prefix && bit / 8 < address.size(); ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
        if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
    }
    return true;
}

// The device the main routing table sends `address` by, read from the
// kernel's route files where netlink cannot be asked: the longest prefix
// that holds it among the routes that are up. 0 when none does.
std::uint32_t device_from_route_files(const End& address) {
    constexpr unsigned kUp = 0x1;
    const bool v4 = address.family == AF_INET;
    const auto text = kernel_tables::read_small_file(v4 ? "/proc/net/route" : "/proc/net/ipv6_route");
    if (!text) return 0;
    std::array<std::uint8_t, 16> wanted{};
    std::memcpy(wanted.data(), address.words.data(), 16);
    const std::span<const std::uint8_t> own(wanted.data(), v4 ? 4 : 16);
    int best = -1;
    std::string device;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> f = kernel_tables::fields_of(line);
        std::array<std::uint8_t, 16> network{};
        unsigned prefix = 0;
        unsigned flags = 0;
        std::string name;
        if (v4) {
            // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            std::array<std::uint8_t, 4> mask{};
            if (f.size() < 8 || !parse_hex(f[1], {network.data(), 4}, true) || !parse_hex(f[7], mask, true)) continue;
            for (const auto byte : mask) prefix += static_cast<unsigned>(std::popcount(byte));
            flags = static_cast<unsigned>(std::strtoul(f[3].c_str(), nullptr, 16));
            name = f[0];
        } else {
            // destination prefix source prefix next-hop metric refcount use flags device
            if (f.size() < 10 || !parse_hex(f[0], network, false)) continue;
            prefix = static_cast<unsigned>(std::strtoul(f[1].c_str(), nullptr, 16));
            flags = static_cast<unsigned>(std::strtoul(f[8].c_str(), nullptr, 16));
            name = f[9];
        }
        if ((flags & kUp) == 0 || static_cast<int>(prefix) <= best || !in_prefix(own, network, prefix)) continue;
        best = static_cast<int>(prefix);
        device = name;
    }
    return device.empty() ? 0 : ::if_nametoindex(device.c_str());
}

}  // namespace

std::optional<End> end_of(const sockaddr_storage& address) {
    End end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.family = AF_INET;
        end.words[0] = v4.sin_addr.s_addr;
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            end.family = AF_INET;
            std::memcpy(&end.words[0], &v6.sin6_addr.s6_addr[12], 4);
        } else {
            end.family = AF_INET6;
            std::memcpy(end.words.data(), v6.sin6_addr.s6_addr, 16);
        }
        return end;
    }
    return std::nullopt;
}

sockaddr_storage address_of(const End& end) {
    sockaddr_storage address{};
    if (end.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(end.port);
        v4.sin_addr.s_addr = end.words[0];
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(end.port);
        std::memcpy(&v6.sin6_addr, end.words.data(), 16);
    }
    return address;
}

bool is_loopback_address(const sockaddr_storage& address) {
    const auto end = end_of(address);
    if (!end) return false;
    if (end->family == AF_INET) return (ntohl(end->words[0]) >> 24) == 127;
    return end->words == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)};
}

MachineAddress this_machines_address(const sockaddr_storage& address) {
    const auto end = end_of(address);
    if (!end) return {};
    std::uint32_t scope = 0;
    if (end->family == AF_INET6) scope = reinterpret_cast<const sockaddr_in6&>(address).sin6_scope_id;
    if (const auto route = route_of(*end, scope)) return *route;
    // Netlink refused: the bind test, on the address in its own family.
    sockaddr_storage scoped = address_of(*end);
    if (end->family == AF_INET6) reinterpret_cast<sockaddr_in6&>(scoped).sin6_scope_id = scope;
    const auto bound = binds(scoped);
    if (bound.value_or(true)) return {};
    return {.local = false, .interface = device_from_route_files(*end)};
}


}  // namespace vrk::http
