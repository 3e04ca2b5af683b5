#include "http/peer_account.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace vrk::http {

namespace {

// An address and port as the kernel's tables hold them: the address in
// network order, four 32-bit words (an IPv4 address in the first), the port
// in host order.
struct End {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;
};

bool is_v4_mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// The end of `address`; an IPv4-mapped IPv6 address becomes the IPv4 one.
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
        if (is_v4_mapped(v6.sin6_addr)) {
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

// The IPv4-mapped IPv6 form of an IPv4 end.
End mapped(const End& v4) {
    End end = v4;
    end.family = AF_INET6;
    const std::uint32_t address = v4.words[0];
    end.words = {0, 0, htonl(0xFFFF), address};
    return end;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The longest the kernel's answer is waited for. It is queued before the
// request's send returns; this only bounds a kernel that behaves otherwise.
constexpr int kNetlinkWaitMs = 50;

// One exact lookup: the socket whose own end is `peer` and whose remote end
// is `local`.
std::optional<uid_t> netlink_lookup(const End& peer, const End& local) {
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(peer.family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(peer.port);
    request.id.idiag_dport = htons(local.port);
    std::memcpy(request.id.idiag_src, peer.words.data(), sizeof request.id.idiag_src);
    std::memcpy(request.id.idiag_dst, local.words.data(), sizeof request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    ssize_t got = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        got = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        pollfd wait{fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, kNetlinkWaitMs) <= 0) break;
    }
    if (got <= 0) return std::nullopt;

    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq != 1 || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel found the socket by these; check them all the same.
        if (ntohs(found->id.idiag_sport) != peer.port || ntohs(found->id.idiag_dport) != local.port)
            return std::nullopt;
        // A socket no process holds any more (closed: orphaned, or a time-wait
        // remnant, which the kernel reports as uid 0) has no owner.
        if (found->idiag_inode == 0) return std::nullopt;
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

// "0100007F:1F90": an address as 8 or 32 hexadecimal digits (32-bit words
// as the kernel holds them), a colon, the port in 4.
bool parse_end(std::string_view text, int family, End& out) {
    const std::size_t digits = family == AF_INET ? 8 : 32;
    if (text.size() != digits + 5 || text[digits] != ':') return false;
    const auto hex = [](std::string_view piece, auto& value) {
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
        return ec == std::errc() && end == piece.data() + piece.size();
    };
    out.family = family;
    out.words = {};
    for (std::size_t i = 0; i < digits / 8; ++i)
        if (!hex(text.substr(i * 8, 8), out.words[i])) return false;
    return hex(text.substr(digits + 1), out.port);
}

bool same_end(const End& a, const End& b) { return a.family == b.family && a.words == b.words && a.port == b.port; }

// The uid of the row of table `file` whose local end is `peer` and whose
// remote end is `local`.
std::optional<uid_t> table_lookup(const std::filesystem::path& file, int family, const End& peer, const End& local) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        while (fields.size() < 10) {
            const auto start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            const auto stop = rest.find(' ');
            fields.push_back(rest.substr(0, stop));
            if (stop == std::string_view::npos) break;
            rest.remove_prefix(stop);
        }
        if (fields.size() < 10) continue;
        End own;
        End remote;
        if (!parse_end(fields[1], family, own) || !parse_end(fields[2], family, remote)) continue;
        if (!same_end(own, peer) || !same_end(remote, local)) continue;
        if (fields[9] == "0") return std::nullopt;  // no process holds it any more (see netlink_lookup)
        uid_t uid = 0;
        const auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

}  // namespace

bool connection_ends(int fd, ConnectionEnds& ends) {
    socklen_t length = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return false;
    length = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) return false;
    return end_of(ends.local).has_value() && end_of(ends.peer).has_value();
}

bool is_loopback_address(const sockaddr_storage& address) {
    const auto end = end_of(address);
    if (!end) return false;
    if (end->family == AF_INET) return (ntohl(end->words[0]) >> 24) == 127;
    return end->words == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)};
}

std::optional<uid_t> peer_owner_by_netlink(const ConnectionEnds& ends) {
    const auto peer = end_of(ends.peer);
    const auto local = end_of(ends.local);
    if (!peer || !local || peer->family != local->family) return std::nullopt;
    return netlink_lookup(*peer, *local);
}

std::optional<uid_t> peer_owner_by_proc(const ConnectionEnds& ends, const std::filesystem::path& net_folder) {
    const auto peer = end_of(ends.peer);
    const auto local = end_of(ends.local);
    if (!peer || !local || peer->family != local->family) return std::nullopt;
    if (peer->family == AF_INET6) return table_lookup(net_folder / "tcp6", AF_INET6, *peer, *local);
    // An IPv4 connection: the peer's socket is an IPv4 one, or an IPv6 one
    // that reached us through an IPv4-mapped address.
    if (auto uid = table_lookup(net_folder / "tcp", AF_INET, *peer, *local)) return uid;
    return table_lookup(net_folder / "tcp6", AF_INET6, mapped(*peer), mapped(*local));
}

bool registry_callback(const Request& head) {
    if (head.method != "GET") return false;
    const auto segments = split_path(head.path());
    const auto is = [&](std::initializer_list<std::string_view> expected) {
        return std::equal(segments.begin(), segments.end(), expected.begin(), expected.end());
    };
    if (segments.size() == 2 && segments[0] == "ru") return !segments[1].empty();
    return is({"clipboard"}) || is({"event", "ds-ping"}) || is({"event", "ds-ping", "clipboard"});
}

}  // namespace vrk::http
