#include "http/machine_address.hpp"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

// A request of the routing family: its header, its fixed part, and room for
// the attributes `add` appends.
template <class Fixed>
struct RouteRequest {
    nlmsghdr header;
    Fixed fixed;
    alignas(4) char attributes[RTA_SPACE(16) + RTA_SPACE(sizeof(std::uint32_t))];

    RouteRequest(std::uint16_t type, const Fixed& body) : header{}, fixed(body), attributes{} {
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_REQUEST;
        header.nlmsg_seq = netlink::kSequence;
        header.nlmsg_len = NLMSG_LENGTH(sizeof(Fixed));
    }
    void add(unsigned short type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(this) + NLMSG_ALIGN(header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(header.nlmsg_len) + RTA_SPACE(size));
    }
};

// The kernel's one-datagram answer to `request`, read into `buffer`: its
// header, checked to be the request's own. Nothing when netlink is refused
// or no answer comes.
template <class Fixed>
const nlmsghdr* ask_route_family(const RouteRequest<Fixed>& request, std::span<char> buffer) {
    const netlink::Fd fd = netlink::open(NETLINK_ROUTE);
    if (fd.get() < 0 || !netlink::send_to_kernel(fd.get(), &request, request.header.nlmsg_len)) return nullptr;
    const auto got = netlink::receive(fd.get(), buffer);
    if (!got) return nullptr;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    auto left = static_cast<unsigned>(*got);
    if (!NLMSG_OK(header, left) || header->nlmsg_seq != netlink::kSequence) return nullptr;
    return header;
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
    RouteRequest<rtmsg> request(RTM_GETROUTE, fixed);
    request.add(RTA_DST, address.words.data(), address_size);
    if (scope != 0) request.add(RTA_OIF, &scope, sizeof scope);

    alignas(nlmsghdr) std::array<char, 4096> buffer{};
    const nlmsghdr* header = ask_route_family(request, buffer);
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

// The 32-bit value of an attribute; nothing when it is shorter.
std::optional<std::uint32_t> u32_of(const rtattr* attribute) {
    if (RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

// The owner and group of a tun device's link information (IFLA_INFO_DATA);
// (uint32_t)-1 is none.
void read_tun_data(const rtattr* data, TunDevice& device) {
    int left = static_cast<int>(RTA_PAYLOAD(data));
    constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
    for (auto* attribute = static_cast<const rtattr*>(RTA_DATA(data)); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        const auto value = u32_of(attribute);
        if (!value || *value == kNone) continue;
        if (attribute->rta_type == IFLA_TUN_OWNER) device.owner = static_cast<uid_t>(*value);
        if (attribute->rta_type == IFLA_TUN_GROUP) device.group = static_cast<gid_t>(*value);
    }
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
    return {.local = bound.value_or(true)};
}

TunDevice tun_device(std::uint32_t interface) {
    TunDevice device;
    if (interface == 0) return device;
    ifinfomsg fixed{};
    fixed.ifi_family = AF_UNSPEC;
    fixed.ifi_index = static_cast<int>(interface);
    RouteRequest<ifinfomsg> request(RTM_GETLINK, fixed);
    // Room for a link's whole description (its statistics, its addresses).
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    const nlmsghdr* header = ask_route_family(request, buffer);
    if (header == nullptr || header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return device;
    const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    if (link->ifi_index != static_cast<int>(interface)) return device;
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* attribute = IFLA_RTA(link); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type != IFLA_LINKINFO) continue;
        int inner = static_cast<int>(RTA_PAYLOAD(attribute));
        for (auto* info = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(info, inner);
             info = RTA_NEXT(info, inner)) {
            if (info->rta_type == IFLA_INFO_KIND) {
                const std::string_view kind(static_cast<const char*>(RTA_DATA(info)), RTA_PAYLOAD(info));
                device.tun = kind == std::string_view("tun\0", 4) || kind == "tun";
            } else if (info->rta_type == IFLA_INFO_DATA) {
                read_tun_data(info, device);
            }
        }
    }
    if (!device.tun) return {};
    return device;
}

}  // namespace vrk::http
