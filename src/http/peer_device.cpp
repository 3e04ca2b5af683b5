#include "http/peer_device.hpp"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/kernel_tables.hpp"
#include "http/machine_address.hpp"
#include "http/netlink_socket.hpp"

namespace vrk::http {

namespace {

namespace fs = std::filesystem;

// A link-layer (Ethernet) address.
using Mac = std::array<std::uint8_t, 6>;

// The most devices a judgement goes down through: more than any real stack
// of bridges, bonds and macvlans holds; a deeper one counts as one whose
// device cannot be told.
constexpr int kMostDepth = 8;

// One network device, as the judgement needs it.
struct Link {
    std::uint32_t index = 0;
    std::string name{};
    bool bridge = false;
    bool tun = false;  // a tun or tap device
    std::optional<uid_t> owner{};
    std::optional<gid_t> group{};
    // The devices below it: the one a stacked device (a macvlan, a VLAN)
    // sends and receives by, or the ports of a bridge or a bond.
    std::vector<std::uint32_t> below{};
    // Whether every packet it carries comes by its one device below.
    bool stacked = false;
};

using Links = std::vector<Link>;

const Link* find(const Links& links, std::uint32_t index) {
    const auto found = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == index; });
    return found == links.end() ? nullptr : &*found;
}

// ------------------------------- netlink -----------------------------------

// Hands each message of type `wanted` of the kernel's dump for `type` with
// fixed part `fixed` to `each`, up to the end of the dump; false when it
// could not be read to its end (netlink refused, an error, a cut answer).
template <class Fixed, class EachFn>
bool route_dump(std::uint16_t type, const Fixed& fixed, std::uint16_t wanted, EachFn&& each) {
    const netlink::Request<Fixed> request(type, fixed, NLM_F_REQUEST | NLM_F_DUMP);
    return netlink::dump<Fixed>(NETLINK_ROUTE, request, wanted, each);
}

std::optional<std::uint32_t> u32_of(const rtattr* attribute) {
    if (RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

std::string_view text_of(const rtattr* attribute) {
    std::string_view text(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
    if (const auto end = text.find('\0'); end != std::string_view::npos) text = text.substr(0, end);
    return text;
}

// The kinds of device stacked on one lower device (IFLA_LINK) that every
// packet they carry comes by.
bool stacked_kind(std::string_view kind) {
    return kind == "macvlan" || kind == "macvtap" || kind == "ipvlan" || kind == "ipvtap" || kind == "vlan";
}

// One device as a message of RTM_NEWLINK describes it (`left`: the length
// of its attributes), and the master it is enslaved to (0: none). Its
// devices below are the one a stacked device names; a master's ports are
// the caller's to add.
struct LinkMessage {
    Link link;
    std::uint32_t master = 0;
    std::string kind;
};

LinkMessage read_link(const ifinfomsg& info, int left) {
    LinkMessage out;
    Link& link = out.link;
    link.index = static_cast<std::uint32_t>(info.ifi_index);
    std::uint32_t lower = 0;
    bool lower_elsewhere = false;  // IFLA_LINK names a device of another namespace
    for (auto* attribute = IFLA_RTA(&info); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        switch (attribute->rta_type) {
            case IFLA_IFNAME:
                link.name = std::string(text_of(attribute));
                break;
            case IFLA_MASTER:
                out.master = u32_of(attribute).value_or(0);
                break;
            case IFLA_LINK:
                lower = u32_of(attribute).value_or(0);
                break;
            case IFLA_LINK_NETNSID:
                lower_elsewhere = true;
                break;
            case IFLA_LINKINFO: {
                int inner = static_cast<int>(RTA_PAYLOAD(attribute));
                const rtattr* data = nullptr;
                for (auto* item = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(item, inner);
                     item = RTA_NEXT(item, inner)) {
                    if (item->rta_type == IFLA_INFO_KIND) out.kind = std::string(text_of(item));
                    if (item->rta_type == IFLA_INFO_DATA) data = item;
                }
                if (out.kind == "tun" && data != nullptr) {
                    int fields = static_cast<int>(RTA_PAYLOAD(data));
                    constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
                    for (auto* field = static_cast<const rtattr*>(RTA_DATA(data)); RTA_OK(field, fields);
                         field = RTA_NEXT(field, fields)) {
                        const auto value = u32_of(field);
                        if (!value || *value == kNone) continue;
                        if (field->rta_type == IFLA_TUN_OWNER) link.owner = static_cast<uid_t>(*value);
                        if (field->rta_type == IFLA_TUN_GROUP) link.group = static_cast<gid_t>(*value);
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    link.tun = out.kind == "tun";
    link.bridge = out.kind == "bridge";
    if (stacked_kind(out.kind) && lower != 0 && lower != link.index && !lower_elsewhere) {
        link.below.push_back(lower);
        link.stacked = true;
    }
    return out;
}

// Whether a device of `kind` may have devices below it that a peer comes
// by: a bridge, a bond or team (a master of ports), a stacked device.
bool has_devices_below(std::string_view kind) {
    return kind == "bridge" || kind == "bond" || kind == "team" || stacked_kind(kind);
}

// Device `interface` alone, asked of netlink (one RTM_GETLINK); nothing
// when netlink is refused or answers otherwise.
std::optional<LinkMessage> link_by_netlink(std::uint32_t interface) {
    ifinfomsg fixed{};
    fixed.ifi_family = AF_UNSPEC;
    fixed.ifi_index = static_cast<int>(interface);
    const netlink::Request<ifinfomsg> request(RTM_GETLINK, fixed);
    // Room for a link's whole description (its statistics, its addresses).
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    const nlmsghdr* header = netlink::ask(NETLINK_ROUTE, request, buffer);
    if (header == nullptr) return std::nullopt;
    if (header->nlmsg_type != RTM_NEWLINK || header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    if (info->ifi_index != static_cast<int>(interface)) return std::nullopt;
    return read_link(*info, static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg))));
}

// Every device of this network namespace, asked of netlink; nothing when
// netlink is refused or the dump could not be read whole.
std::optional<Links> links_by_netlink() {
    Links links;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> masters;  // (device, its master)
    ifinfomsg fixed{};
    fixed.ifi_family = AF_UNSPEC;
    const bool read = route_dump(RTM_GETLINK, fixed, RTM_NEWLINK, [&](const ifinfomsg& info, int left) {
        if (info.ifi_index <= 0) return;
        LinkMessage message = read_link(info, left);
        if (message.master != 0) masters.emplace_back(message.link.index, message.master);
        links.push_back(std::move(message.link));
    });
    if (!read) return std::nullopt;
    for (const auto& [device, master] : masters) {
        auto found =
            std::find_if(links.begin(), links.end(), [master = master](const Link& l) { return l.index == master; });
        if (found == links.end() || found->stacked) continue;
        found->below.push_back(device);
    }
    return links;
}

// The link-layer address the neighbour table holds for `address` on
// device `interface`; nothing when it holds none that is usable. Not
// answered (outer nothing) when netlink could not be asked.
std::optional<std::optional<Mac>> neighbour_by_netlink(std::uint32_t interface, const End& address) {
    ndmsg fixed{};
    fixed.ndm_family = static_cast<std::uint8_t>(address.family);
    std::optional<Mac> mac;
    const std::size_t size = address.family == AF_INET ? 4 : 16;
    const bool read = route_dump(RTM_GETNEIGH, fixed, RTM_NEWNEIGH, [&](const ndmsg& entry, int left) {
        if (entry.ndm_family != address.family || entry.ndm_ifindex != static_cast<int>(interface)) return;
        if ((entry.ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) != 0 || entry.ndm_state == NUD_NONE) return;
        bool same = false;
        std::optional<Mac> found;
        for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&entry) +
                                                              NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == size)
                same = std::memcmp(RTA_DATA(attribute), address.words.data(), size) == 0;
            if (attribute->rta_type == NDA_LLADDR && RTA_PAYLOAD(attribute) == 6) {
                found.emplace();
                std::memcpy(found->data(), RTA_DATA(attribute), 6);
            }
        }
        if (same && found) mac = found;
    });
    if (!read) return std::nullopt;
    return mac;
}

// The gateway the kernel sends packets for `address` to (RTM_GETROUTE, as
// `ip route get` asks it); nothing when it sends them to the address itself.
// Not answered (outer nothing) when netlink could not be asked.
std::optional<std::optional<End>> gateway_by_netlink(const End& address) {
    const std::size_t size = address.family == AF_INET ? 4 : 16;
    rtmsg fixed{};
    fixed.rtm_family = static_cast<unsigned char>(address.family);
    fixed.rtm_dst_len = static_cast<unsigned char>(size * 8);
    netlink::Request<rtmsg> request(RTM_GETROUTE, fixed);
    request.add(RTA_DST, address.words.data(), size);
    alignas(nlmsghdr) std::array<char, 4096> buffer{};
    const nlmsghdr* header = netlink::ask(NETLINK_ROUTE, request, buffer);
    if (header == nullptr) return std::nullopt;
    if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
    for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == RTA_VIA) return std::nullopt;  // a gateway of the other family: not told
        if (attribute->rta_type != RTA_GATEWAY || RTA_PAYLOAD(attribute) != size) continue;
        End gateway{.family = address.family};
        std::memcpy(gateway.words.data(), RTA_DATA(attribute), size);
        return std::optional<End>(gateway);
    }
    return std::optional<End>();
}

// The ports of `bridge` whose forwarding entries hold `mac`. Nothing when
// the forwarding database could not be asked.
std::optional<std::set<std::uint32_t>> ports_by_netlink(std::uint32_t bridge, const Links& links, const Mac& mac) {
    ndmsg fixed{};
    fixed.ndm_family = PF_BRIDGE;
    std::set<std::uint32_t> ports;
    const bool read = route_dump(RTM_GETNEIGH, fixed, RTM_NEWNEIGH, [&](const ndmsg& entry, int left) {
        if (entry.ndm_family != PF_BRIDGE || entry.ndm_ifindex <= 0) return;
        // The bridge's entries, not those of a port's own hardware (NTF_SELF).
        if ((entry.ndm_flags & NTF_SELF) != 0) return;
        const auto port = static_cast<std::uint32_t>(entry.ndm_ifindex);
        std::uint32_t master = 0;
        bool same = false;
        for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&entry) +
                                                              NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
            if (attribute->rta_type == NDA_LLADDR && RTA_PAYLOAD(attribute) == 6)
                same = std::memcmp(RTA_DATA(attribute), mac.data(), 6) == 0;
            if (attribute->rta_type == NDA_MASTER) master = u32_of(attribute).value_or(0);
        }
        if (!same || port == bridge) return;
        if (master == 0) {
            // An older kernel names no master: the port's own says.
            const Link* link = find(links, bridge);
            if (link == nullptr || std::find(link->below.begin(), link->below.end(), port) == link->below.end()) return;
        } else if (master != bridge) {
            return;
        }
        ports.insert(port);
    });
    if (!read) return std::nullopt;
    return ports;
}

// -------------------------------- files ------------------------------------

using kernel_tables::read_small_file;

// A number a sysfs file holds, decimal or "0x" hexadecimal.
std::optional<long long> number_in(const fs::path& path) {
    const auto text = read_small_file(path);
    if (!text) return std::nullopt;
    std::string_view digits = std::string_view(*text).substr(0, text->find('\n'));
    int base = 10;
    if (digits.starts_with("0x")) {
        digits.remove_prefix(2);
        base = 16;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

const fs::path kNet = "/sys/class/net";

// The entries of `folder`, without throwing; false when it could not be read whole.
template <class EachFn>
bool each_entry(const fs::path& folder, EachFn&& each) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) each(it->path());
    return !ec;
}

// The device of sysfs folder `folder` ("ifindex"; a tun/tap device has
// "tun_flags", "owner" and "group", -1: none; a bridge "bridge"; the devices
// below it are its "lower_*"). Nothing when it is no device or cannot be
// read whole.
std::optional<Link> link_in_sysfs(const fs::path& folder) {
    const auto index = number_in(folder / "ifindex");
    if (!index || *index <= 0) return std::nullopt;
    Link link;
    link.index = static_cast<std::uint32_t>(*index);
    link.name = folder.filename().string();
    std::error_code ec;
    link.bridge = fs::exists(folder / "bridge", ec);
    link.tun = fs::exists(folder / "tun_flags", ec);
    if (ec) return std::nullopt;
    if (link.tun) {
        if (const auto owner = number_in(folder / "owner"); owner && *owner >= 0) link.owner = static_cast<uid_t>(*owner);
        if (const auto group = number_in(folder / "group"); group && *group >= 0) link.group = static_cast<gid_t>(*group);
        return link;
    }
    bool named = true;  // every device below has its number
    const bool whole = each_entry(folder, [&](const fs::path& item) {
        const std::string name = item.filename().string();
        if (!name.starts_with("lower_")) return;
        if (const auto lower = number_in(kNet / name.substr(6) / "ifindex"); lower && *lower > 0)
            link.below.push_back(static_cast<std::uint32_t>(*lower));
        else
            named = false;
    });
    if (!whole || !named) return std::nullopt;
    link.stacked = !link.bridge && link.below.size() == 1;
    return link;
}

// Device `interface` as sysfs shows it, where netlink is refused; nothing
// when its folder is not that device's (a sysfs of another network
// namespace shows other devices by the same numbers) or cannot be read.
std::optional<Link> link_in_sysfs(std::uint32_t interface) {
    std::array<char, IF_NAMESIZE> name{};
    if (::if_indextoname(interface, name.data()) == nullptr) return std::nullopt;
    auto link = link_in_sysfs(kNet / name.data());
    if (!link || link->index != interface) return std::nullopt;
    return link;
}

// Every device, as sysfs shows it; nothing when it cannot be read whole.
std::optional<Links> links_from_sysfs() {
    Links links;
    bool each_whole = true;
    const bool whole = each_entry(kNet, [&](const fs::path& folder) {
        // A name that is no device ("bonding_masters") has no "ifindex".
        if (!fs::exists(folder / "ifindex")) return;
        auto link = link_in_sysfs(folder);
        if (!link) {
            each_whole = false;
            return;
        }
        links.push_back(std::move(*link));
    });
    if (!whole || !each_whole) return std::nullopt;
    return links;
}

// The gateway of the longest prefix of /proc/net/route that holds the IPv4
// `address` on device `name` (Iface Destination Gateway Flags RefCnt Use
// Metric Mask, addresses as the values they hold in network order); nothing
// when that route has none. Not answered (outer nothing) when the file
// cannot be read or holds no route there.
std::optional<std::optional<End>> gateway_from_route_file(const std::string& name, const End& address) {
    constexpr unsigned kUp = 0x1;
    constexpr unsigned kGateway = 0x2;
    if (address.family != AF_INET) return std::nullopt;
    const auto text = read_small_file("/proc/net/route");
    if (!text) return std::nullopt;
    const auto hex = [](const std::string& field) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
        if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
        return value;
    };
    int best = -1;
    std::optional<std::optional<End>> answer;
    kernel_tables::each_row(*text, [&](const std::vector<std::string>& f) {
        if (f.size() < 8 || f[0] != name) return;
        const auto destination = hex(f[1]);
        const auto gateway = hex(f[2]);
        const auto flags = hex(f[3]);
        const auto mask = hex(f[7]);
        if (!destination || !gateway || !flags || !mask || (*flags & kUp) == 0) return;
        if ((address.words[0] & *mask) != *destination) return;
        const int prefix = std::popcount(*mask);
        if (prefix <= best) return;
        best = prefix;
        answer = std::optional<End>();
        if ((*flags & kGateway) != 0) *answer = End{.family = AF_INET, .words = {*gateway, 0, 0, 0}};
    });
    return answer;
}

// "6c:3b:e5:01:02:03"
std::optional<Mac> parse_mac(std::string_view text) {
    Mac mac{};
    if (text.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i * 3, text.data() + i * 3 + 2, mac[i], 16);
        if (ec != std::errc() || end != text.data() + i * 3 + 2) return std::nullopt;
    }
    return mac;
}

// The link-layer address /proc/net/arp holds for an IPv4 `address` on
// device `name`, complete: IP address, HW type, Flags, HW address, Mask, Device.
std::optional<Mac> neighbour_from_arp(const std::string& name, const End& address) {
    constexpr unsigned kComplete = 0x2;
    if (address.family != AF_INET) return std::nullopt;
    const auto text = read_small_file("/proc/net/arp");
    if (!text) return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> wanted{};
    if (::inet_ntop(AF_INET, &address.words[0], wanted.data(), wanted.size()) == nullptr) return std::nullopt;
    std::optional<Mac> mac;
    bool found = false;  // the first complete entry for the address on the device
    kernel_tables::each_row(*text, [&](const std::vector<std::string>& f) {
        if (found || f.size() < 6 || f[0] != wanted.data() || f[5] != name) return;
        const auto flags = static_cast<unsigned>(std::strtoul(f[2].c_str(), nullptr, 16));
        if ((flags & kComplete) == 0) return;
        found = true;
        mac = parse_mac(f[3]);
    });
    return mac;
}

// The ports of bridge `name` whose forwarding entries hold `mac`, read from
// its "brforward" (records of six address bytes, the port number's low
// byte, whether the entry is the bridge's own, the ageing timer, the port
// number's high byte, padding) and the ports' "port_no". Nothing when it
// cannot be read.
std::optional<std::set<std::uint32_t>> ports_from_sysfs(const std::string& name, const Mac& mac) {
    constexpr std::size_t kRecord = 16;
    const fs::path bridge = kNet / name;
    const auto records = read_small_file(bridge / "brforward");
    if (!records || records->size() % kRecord != 0) return std::nullopt;
    std::set<unsigned> numbers;
    for (std::size_t at = 0; at < records->size(); at += kRecord) {
        const auto* record = reinterpret_cast<const std::uint8_t*>(records->data() + at);
        if (std::memcmp(record, mac.data(), 6) != 0) continue;
        numbers.insert(static_cast<unsigned>(record[12]) << 8 | record[6]);
    }
    std::set<std::uint32_t> ports;
    bool named = true;  // every port found has its device
    const bool whole = each_entry(bridge / "brif", [&](const fs::path& port) {
        const auto number = number_in(port / "port_no");
        if (!number || numbers.count(static_cast<unsigned>(*number)) == 0) return;
        const auto index = number_in(kNet / port.filename() / "ifindex");
        if (!index || *index <= 0) {
            named = false;
            return;
        }
        ports.insert(static_cast<std::uint32_t>(*index));
        numbers.erase(static_cast<unsigned>(*number));
    });
    if (!whole || !named || !numbers.empty()) return std::nullopt;  // a port not found: not told
    return ports;
}

// ------------------------------ judgement ----------------------------------

struct Judge {
    const Links& links;
    bool netlink;
    std::optional<Mac> mac;  // the peer's link-layer address on the routed device

    // Whether an account's tun/tap device lies at or below `index`.
    bool given_away_below(std::uint32_t index, int depth) const {
        const Link* link = find(links, index);
        if (link == nullptr) return false;
        if (link->tun) return link->owner || link->group;
        if (depth >= kMostDepth) return !link->below.empty();
        return std::any_of(link->below.begin(), link->below.end(),
                           [&](std::uint32_t below) { return given_away_below(below, depth + 1); });
    }

    // The port of bridge `link` the peer's address was learnt on; nothing
    // when that cannot be told.
    std::optional<std::uint32_t> learnt_port(const Link& link) const {
        if (!mac) return std::nullopt;
        std::optional<std::set<std::uint32_t>> ports;
        if (netlink) ports = ports_by_netlink(link.index, links, *mac);
        if (!ports) ports = ports_from_sysfs(link.name, *mac);
        if (!ports || ports->size() != 1) return std::nullopt;
        const std::uint32_t port = *ports->begin();
        if (std::find(link.below.begin(), link.below.end(), port) == link.below.end()) return std::nullopt;
        return port;
    }

    static PeerDevice tun(const Link& link) {
        if (!link.owner && !link.group) return {};
        return {.given_away = true, .owner = link.owner, .group = link.group};
    }

    PeerDevice judge(std::uint32_t index, int depth) const {
        const Link* link = find(links, index);
        if (link == nullptr) return {};
        if (link->tun) return tun(*link);
        if (link->below.empty()) return {};
        if (depth < kMostDepth) {
            if (link->stacked) return judge(link->below.front(), depth + 1);
            if (link->bridge)
                if (const auto port = learnt_port(*link)) return judge(*port, depth + 1);
        }
        // Which device below it the peer came by cannot be told.
        if (given_away_below(index, depth)) return {.given_away = true};
        return {};
    }
};

}  // namespace

std::optional<PeerDevice> peer_device_alone(std::uint32_t interface) {
    if (interface == 0) return PeerDevice{};
    if (const auto routed = link_by_netlink(interface)) {
        if (routed->link.tun) return Judge::tun(routed->link);
        if (has_devices_below(routed->kind)) return std::nullopt;
        return PeerDevice{};
    }
    const auto link = link_in_sysfs(interface);
    if (!link) return PeerDevice{};
    if (link->tun) return Judge::tun(*link);
    if (link->bridge || !link->below.empty()) return std::nullopt;
    return PeerDevice{};
}

PeerDevice peer_device(std::uint32_t interface, const sockaddr_storage& peer) {
    const auto end = end_of(peer);
    if (interface == 0 || !end) return {};
    auto read_links = links_by_netlink();
    const bool netlink = read_links.has_value();
    if (!netlink) read_links = links_from_sysfs();
    if (!read_links) return {};
    const Links& links = *read_links;
    const Link* routed = find(links, interface);
    if (routed == nullptr) return {};
    // A sysfs of another network namespace shows other devices by the same numbers.
    if (!netlink && !link_in_sysfs(interface)) return {};
    Judge judge{links, netlink, std::nullopt};
    // The peer's link-layer address (its own, or its gateway's when it lies
    // beyond one) matters only where a bridge may lie below.
    if (!routed->tun && !routed->below.empty()) {
        std::optional<std::optional<End>> gateway;
        if (netlink) gateway = gateway_by_netlink(*end);
        if (!gateway) gateway = gateway_from_route_file(routed->name, *end);
        if (gateway) {
            const End neighbour = gateway->value_or(*end);
            std::optional<std::optional<Mac>> asked;
            if (netlink) asked = neighbour_by_netlink(interface, neighbour);
            judge.mac = asked ? *asked : neighbour_from_arp(routed->name, neighbour);
        }
    }
    return judge.judge(interface, 0);
}

}  // namespace vrk::http
