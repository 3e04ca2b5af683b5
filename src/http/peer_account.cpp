#include "http/peer_account.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/netlink_socket.hpp"
#include "http/router.hpp"

namespace vrk::http {

namespace {

// The IPv4-mapped IPv6 form of an IPv4 end.
End mapped(const End& v4) {
    End end = v4;
    end.family = AF_INET6;
    const std::uint32_t address = v4.words[0];
    end.words = {0, 0, htonl(0xFFFF), address};
    return end;
}

using netlink::Fd;

// Set once the kernel has answered a lookup with a socket: netlink works
// here, so its "no such socket" means just that.
std::atomic<bool> netlink_answers{false};

inet_diag_req_v2 request_for(int family) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// One exact lookup: the socket whose own end is `peer` and whose remote end
// is `local`.
PeerSocket netlink_lookup(const End& peer, const End& local, std::uint32_t interface) {
    inet_diag_req_v2 request = request_for(peer.family);
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(peer.port);
    request.id.idiag_dport = htons(local.port);
    // A link-local connection's sockets are bound to its interface: the
    // kernel finds them only when asked with it.
    request.id.idiag_if = interface;
    std::memcpy(request.id.idiag_src, peer.words.data(), sizeof request.id.idiag_src);
    std::memcpy(request.id.idiag_dst, local.words.data(), sizeof request.id.idiag_dst);
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    // The answer to this query, not to another one the socket carried.
    const nlmsghdr* header =
        netlink::ask(NETLINK_SOCK_DIAG, netlink::Request<inet_diag_req_v2>(SOCK_DIAG_BY_FAMILY, request), buffer);
    if (header == nullptr) return {};
    const PeerSocket socket = read_lookup_answer({buffer.data(), header->nlmsg_len}, peer, local,
                                                 netlink_answers.load(std::memory_order_relaxed));
    if (socket.found) netlink_answers.store(true, std::memory_order_relaxed);
    return socket;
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

// One row of a table, split:
// sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
struct Row {
    End own;
    End remote;
    std::string_view state;
    std::string_view uid;
    std::string_view inode;
};

std::optional<Row> parse_row(std::string_view line, int family) {
    std::array<std::string_view, 10> fields{};
    std::size_t count = 0;
    std::string_view rest = line;
    while (count < fields.size()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto stop = rest.find(' ');
        fields[count++] = rest.substr(0, stop);
        if (stop == std::string_view::npos) break;
        rest.remove_prefix(stop);
    }
    if (count < fields.size()) return std::nullopt;
    Row row;
    if (!parse_end(fields[1], family, row.own) || !parse_end(fields[2], family, row.remote)) return std::nullopt;
    row.state = fields[3];
    row.uid = fields[7];
    row.inode = fields[9];
    return row;
}

std::optional<uid_t> parse_uid(std::string_view text) {
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return uid;
}

// Hands each row of table `file` whose local port is `port` to `row` until
// it answers true; false when the table could not be read to that row or its
// end. The port is compared on the row's text before anything
// else of it is read, and the file is read no further than the row that
// answers true (the kernel writes the table as it is read).
template <class RowFn>
bool scan_rows(const std::filesystem::path& file, int family, std::uint16_t port, RowFn&& row) {
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::array<char, 5> port_text{};
    std::snprintf(port_text.data(), port_text.size(), "%04X", static_cast<unsigned>(port));
    const std::string_view wanted(port_text.data(), 4);
    const std::size_t digits = family == AF_INET ? 8 : 32;
    // "   3: 0100007F:1F90 ...": the local end follows the first colon.
    const auto local_port_matches = [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const auto start = line.find_first_not_of(' ', colon + 1);
        if (start == std::string_view::npos || line.size() < start + digits + 5) return false;
        return line[start + digits] == ':' && line.substr(start + digits + 1, 4) == wanted;
    };

    std::vector<char> buffer(64 * 1024);
    std::string carried;  // a line cut by the end of a read
    bool column_names = true;
    for (;;) {
        ssize_t got = -1;
        do {
            got = ::read(fd.get(), buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return got == 0;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            if (end == std::string_view::npos) {
                carried.append(chunk);
                break;
            }
            std::string_view line = chunk.substr(0, end);
            chunk.remove_prefix(end + 1);
            std::string whole;
            if (!carried.empty()) {
                whole = std::move(carried);
                carried.clear();
                whole.append(line);
                line = whole;
            }
            if (column_names) {
                column_names = false;
                continue;
            }
            if (local_port_matches(line) && row(line)) return true;
        }
    }
}

// The row of table `file` whose local end is `peer` and whose remote end is
// `local`.
PeerSocket table_lookup(const std::filesystem::path& file, int family, const End& peer, const End& local) {
    PeerSocket socket;
    socket.answered = scan_rows(file, family, peer.port, [&](std::string_view line) {
        const auto row = parse_row(line, family);
        if (!row || row->own != peer || row->remote != local) return false;
        socket.found = true;
        // No process holds a socket without inode any more (see netlink_lookup).
        if (row->inode != "0") socket.uid = parse_uid(row->uid);
        return true;
    });
    if (!socket.answered) return {};
    return socket;
}

// The address a socket of the kernel's answer is bound to.
sockaddr_storage bound_address(const inet_diag_msg& found) {
    End end;
    end.family = found.idiag_family;
    std::memcpy(end.words.data(), found.id.idiag_src, sizeof end.words);
    end.port = ntohs(found.id.idiag_sport);
    return address_of(end);
}

// Hands each socket of the kernel's listing for `request` (the kernel
// filters it by the request's states, family and ports) to `each`, with the
// length of the attributes that follow it, in as many datagrams as it takes,
// up to the end of the listing; false when the listing could not be read to
// its end.
template <class EachFn>
bool netlink_listing(const inet_diag_req_v2& request, EachFn&& each) {
    const netlink::Request<inet_diag_req_v2> message(SOCK_DIAG_BY_FAMILY, request, NLM_F_REQUEST | NLM_F_DUMP);
    return netlink::dump<inet_diag_msg>(NETLINK_SOCK_DIAG, message, SOCK_DIAG_BY_FAMILY,
                                        [&](const inet_diag_msg& found, int left) {
                                            if (found.idiag_family == AF_INET || found.idiag_family == AF_INET6)
                                                each(found, left);
                                        });
}

// The listening sockets of one family on `port`, asked as one listing (the
// kernel passes over the other ports itself).
bool netlink_listeners(int family, std::uint16_t port, std::vector<ListeningSocket>& out) {
    inet_diag_req_v2 request = request_for(family);
    request.idiag_states = 1U << TCP_LISTEN;
    request.id.idiag_sport = htons(port);
    return netlink_listing(request, [&](const inet_diag_msg& found, int attributes) {
        if (found.idiag_state != TCP_LISTEN || ntohs(found.id.idiag_sport) != port) return;
        ListeningSocket listener{bound_address(found), static_cast<uid_t>(found.idiag_uid)};
        listener.inode = found.idiag_inode;
        for (auto* attribute = reinterpret_cast<const rtattr*>(&found + 1); RTA_OK(attribute, attributes);
             attribute = RTA_NEXT(attribute, attributes)) {
            if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
                listener.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
        out.push_back(listener);
    });
}

// The states the client end of an accepted connection can be in: connected,
// or closing in any of the ways a close goes. Neither a listener nor a
// socket that is only bound (which the kernel lists by a state of its own,
// from a table of every bound socket) can be one.
constexpr std::uint32_t kClientStates = (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2) |
                                        (1U << TCP_TIME_WAIT) | (1U << TCP_CLOSE) | (1U << TCP_CLOSE_WAIT) |
                                        (1U << TCP_LAST_ACK) | (1U << TCP_CLOSING);

// The sockets of one family whose own end is `peer` and whose remote end is
// `local`, asked as one listing of the sockets on those two ports, whatever
// device they are bound to.
PeerSocket netlink_connection_listing(const End& peer, const End& local) {
    inet_diag_req_v2 request = request_for(peer.family);
    request.idiag_states = kClientStates;
    request.id.idiag_sport = htons(peer.port);
    request.id.idiag_dport = htons(local.port);
    PeerSocket socket;
    const bool read = netlink_listing(request, [&](const inet_diag_msg& found, int) {
        if (socket.found || found.idiag_family != peer.family) return;
        if (ntohs(found.id.idiag_sport) != peer.port || ntohs(found.id.idiag_dport) != local.port) return;
        if (std::memcmp(found.id.idiag_src, peer.words.data(), sizeof peer.words) != 0 ||
            std::memcmp(found.id.idiag_dst, local.words.data(), sizeof local.words) != 0)
            return;
        socket.found = true;
        // No process holds a socket without inode any more (see read_lookup_answer).
        if (found.idiag_inode != 0) socket.uid = static_cast<uid_t>(found.idiag_uid);
    });
    if (!read) return {};
    socket.answered = true;
    return socket;
}

constexpr std::string_view kListenState = "0A";

void table_listeners(const std::filesystem::path& file, int family, std::uint16_t port,
                     std::vector<ListeningSocket>& out) {
    (void)scan_rows(file, family, port, [&](std::string_view line) {
        const auto row = parse_row(line, family);
        if (!row || row->state != kListenState) return false;
        if (const auto uid = parse_uid(row->uid)) {
            ListeningSocket listener{address_of(row->own), *uid};
            std::from_chars(row->inode.data(), row->inode.data() + row->inode.size(), listener.inode);
            out.push_back(listener);
        }
        return false;
    });
}

}  // namespace

bool connection_ends(int fd, ConnectionEnds& ends) {
    socklen_t length = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return false;
    length = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) return false;
    return end_of(ends.local).has_value() && end_of(ends.peer).has_value();
}

PeerSocket read_lookup_answer(std::span<const char> answer, const End& peer, const End& local,
                              bool netlink_known) {
    const auto length = static_cast<unsigned>(answer.size());
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(header, length)) return {};
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        // No such socket (the client's went, a reset ends it at once) is an
        // answer where netlink is known to answer; before that it may as well
        // mean that the kernel has no TCP diagnostics.
        if (error == ENOENT && netlink_known) return {.answered = true};
        return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel found the socket by these; check them all the same (a
    // lookup that finds no connection falls back to a listener on the port).
    // A socket that is being destroyed as it is reported (an orphan the
    // client's close left, ending as the last ACK turns it into a time-wait
    // remnant) is closed and has given its own port back already: its
    // remote port still names the connection.
    if (ntohs(found->id.idiag_dport) != local.port) return {};
    const std::uint16_t own_port = ntohs(found->id.idiag_sport);
    if (own_port != peer.port && !(own_port == 0 && found->idiag_state == TCP_CLOSE)) return {};
    // A socket no process holds any more (closed: orphaned, or a time-wait
    // remnant, which the kernel reports as uid 0) has no owner.
    if (found->idiag_inode == 0) return {.answered = true, .found = true};
    return {.answered = true, .found = true, .uid = static_cast<uid_t>(found->idiag_uid)};
}

PeerSocket ask_peer_owner_by_netlink(const ConnectionEnds& ends) {
    const auto peer = end_of(ends.peer);
    const auto local = end_of(ends.local);
    if (!peer || !local || peer->family != local->family) return {};
    std::uint32_t interface = 0;
    if (ends.local.ss_family == AF_INET6)
        interface = reinterpret_cast<const sockaddr_in6&>(ends.local).sin6_scope_id;
    return netlink_lookup(*peer, *local, interface);
}

std::optional<uid_t> peer_owner_by_netlink(const ConnectionEnds& ends) { return ask_peer_owner_by_netlink(ends).uid; }

PeerSocket find_bound_peer_by_netlink(const ConnectionEnds& ends, std::uint32_t interface) {
    const auto peer = end_of(ends.peer);
    const auto local = end_of(ends.local);
    if (!peer || !local || peer->family != local->family) return {};
    if (interface != 0) {
        const PeerSocket socket = netlink_lookup(*peer, *local, interface);
        if (socket.found) return socket;
    }
    const PeerSocket socket = netlink_connection_listing(*peer, *local);
    if (!socket.answered || socket.found || peer->family == AF_INET6) return socket;
    // An IPv6 socket that reached us over IPv4 lists as an IPv6 one.
    const PeerSocket v6 = netlink_connection_listing(mapped(*peer), mapped(*local));
    return v6.answered ? v6 : PeerSocket{};
}

PeerSocket find_peer_in_tables(const ConnectionEnds& ends, const std::filesystem::path& net_folder) {
    const auto peer = end_of(ends.peer);
    const auto local = end_of(ends.local);
    if (!peer || !local || peer->family != local->family) return {};
    if (peer->family == AF_INET6) return table_lookup(net_folder / "tcp6", AF_INET6, *peer, *local);
    // An IPv4 connection: the peer's socket is an IPv4 one, or an IPv6 one
    // that reached us through an IPv4-mapped address (a system without IPv6
    // has no table of those).
    const PeerSocket v4 = table_lookup(net_folder / "tcp", AF_INET, *peer, *local);
    if (!v4.answered || v4.found) return v4;
    const PeerSocket v6 = table_lookup(net_folder / "tcp6", AF_INET6, mapped(*peer), mapped(*local));
    return v6.found ? v6 : v4;
}

std::optional<uid_t> peer_owner_by_proc(const ConnectionEnds& ends, const std::filesystem::path& net_folder) {
    return find_peer_in_tables(ends, net_folder).uid;
}

std::optional<std::vector<ListeningSocket>> listeners_by_netlink(std::uint16_t port) {
    std::vector<ListeningSocket> found;
    for (const int family : {AF_INET, AF_INET6})
        if (!netlink_listeners(family, port, found)) return std::nullopt;
    return found;
}

std::vector<ListeningSocket> listeners_by_proc(std::uint16_t port, const std::filesystem::path& net_folder) {
    std::vector<ListeningSocket> found;
    table_listeners(net_folder / "tcp", AF_INET, port, found);
    table_listeners(net_folder / "tcp6", AF_INET6, port, found);
    return found;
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
