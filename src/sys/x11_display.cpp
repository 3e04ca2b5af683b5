/*
 * Turns a DISPLAY string into a connected socket whose server has passed an account check,
 * together with the cookie to present on it. open_x_display parses the string and passes it to the
 * Unix or the TCP opener. Each opener walks its candidate addresses against one absolute deadline,
 * closes those that fail and returns the first that passes. The authority file is read only after
 * that, because the family and address to look up depend on the connection made. When no candidate
 * passes, the outcome left behind tells why, and fd stays -1.
 */
#include "sys/x11_display.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <openssl/crypto.h>

#include "http/machine_address.hpp"
#include "http/peer_account.hpp"
#include "sys/clipboard_text.hpp"

namespace vrk::sys {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
// An authority file larger than this is not read (they hold a few entries).
constexpr std::size_t kMostAuthorityFile = 1u << 20;

// Accepts a display or screen number from 0 to 59535. The upper bound keeps 6000 + number within a
// 16-bit port: 6000 + 59535 = 65535. The end pointer must reach the end of the text, so "1x" is
// refused, and the sign test refuses "-1", which from_chars would parse.
bool whole_number(std::string_view text, int& value) {
    if (text.empty() || text.size() > 5) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= 0 && value <= 59535;
}

// Connects `fd` (non-blocking) to `address` within the deadline. A Unix
// socket whose listener's queue is full (EAGAIN) is not reached.
bool connect_within(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        // Rounded up, so a remaining fraction of a millisecond still gives poll a wait of 1 rather
        // than counting as expired. It is computed anew on each pass, so interrupted waits don't
        // extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Poll returning only says that the attempt has ended or changed state; SO_ERROR holds its
        // result, and 0 means connected.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        if (error == EINPROGRESS || error == EAGAIN) continue;
        return error == 0;
    }
}

bool own_or_root(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string host_name() {
    // One byte more than gethostname may fill, all zeroed, so a truncated name still ends in a
    // NUL.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<XAuthority> cookie_for(std::uint16_t family, std::string_view address, int number) {
    std::string path;
    // A non-empty XAUTHORITY settles the path: if that file can't be opened, the one under HOME is
    // not tried.
    if (const char* file = std::getenv("XAUTHORITY"); file != nullptr && *file != '\0') path = file;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        path = std::string(home) + "/.Xauthority";
    if (path.empty()) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    // One byte beyond the limit is requested, so a file that is too large shows as
    // kMostAuthorityFile + 1 bytes read and is not parsed. Sizing the string once, before the
    // read, also keeps the cookies from being left in buffers dropped by a growing string.
    bytes.resize(kMostAuthorityFile + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::optional<XAuthority> picked;
    if (bytes.size() <= kMostAuthorityFile) picked = pick_x_authority(parse_x_authority(bytes), family, address, number);
    wipe_text(bytes);
    return picked;
}

// The Unix socket of display `number`: the path, then the abstract name.
XServerSocket open_unix(int number, Clock::time_point deadline) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    XServerSocket result;
    for (const bool abstract : {false, true}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;  // the abstract name starts with a NUL
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        // A path counts its closing NUL, while an abstract name is exactly the bytes given, so a
        // trailing NUL would name a different socket. For display 1 the text has 17 bytes and both
        // lengths come to 20: 2 + 17 + 1 for the path, 2 + 1 + 17 for the abstract name.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (!connect_within(fd, reinterpret_cast<const sockaddr*>(&address), length, deadline)) {
            // Only the initial outcome is replaced, so an earlier foreign verdict outlives a later
            // timeout.
            if (Clock::now() >= deadline && result.outcome == XOpen::unreachable) result.outcome = XOpen::no_answer;
            ::close(fd);
            continue;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
            !own_or_root(peer.uid)) {
            ::close(fd);
            // The other name is still tried, and a success there overwrites this outcome.
            result.outcome = XOpen::foreign;
            continue;
        }
        result.outcome = XOpen::connected;
        result.fd = fd;
        result.auth = cookie_for(kXFamilyLocal, host_name(), number);
        return result;
    }
    return result;
}

// Whether every socket that may have taken the connection `ends` as a
// listener is this account's or root's: those bound to the connection's
// address on its port, else those bound to the wildcard address; nothing when
// none listens there.
std::optional<bool> listener_is_own(const http::ConnectionEnds& ends) {
    const auto peer = http::end_of(ends.peer);
    if (!peer) return std::nullopt;
    auto listeners = http::listeners_by_netlink(peer->port);
    if (!listeners) listeners = http::listeners_by_proc(peer->port);
    int best = 0;
    bool own = true;
    for (const auto& listener : *listeners) {
        const auto bound = http::end_of(listener.address);
        if (!bound || bound->port != peer->port) continue;
        const bool wildcard = bound->words == std::array<std::uint32_t, 4>{};
        int rank = 0;
        if (bound->family == peer->family && bound->words == peer->words) rank = 2;
        else if (wildcard && (bound->family == peer->family ||
                              (bound->family == AF_INET6 && peer->family == AF_INET && !listener.v6only)))
            rank = 1;
        if (rank == 0 || rank < best) continue;
        if (rank > best) {
            best = rank;
            own = true;
        }
        own = own && own_or_root(listener.uid);
    }
    if (best == 0) return std::nullopt;
    return own;
}

// Whether the TCP connection `fd` may carry the cookie: a server of this
// machine is this account's or root's, by the socket the kernel holds at the
// other end; one elsewhere is judged by its cookie alone. `local` is set for
// a server of this machine.
bool tcp_server_usable(int fd, bool& local) {
    http::ConnectionEnds ends;
    if (!http::connection_ends(fd, ends)) return false;
    const http::MachineAddress machine = http::this_machines_address(ends.peer);
    local = http::is_loopback_address(ends.peer) || machine.local;
    auto peer = http::ask_peer_owner_by_netlink(ends);
    if (!peer.answered) peer = http::find_peer_in_tables(ends);
    // A socket the exact lookup misses (an IPv6 socket holding an IPv4
    // connection, one bound to a device), as the servers look for it.
    if (!peer.found && local) peer = http::find_bound_peer_by_netlink(ends, machine.interface);
    if (peer.found && peer.uid) return own_or_root(*peer.uid);
    // An owner entry without an account still shows that the other end is on this machine, so the
    // listener has to decide below instead of the cookie alone.
    if (peer.found) local = true;
    // Requires that a lookup was answered: without an answer, a server of this machine could not
    // be told from a remote one.
    if (!local) return peer.answered;  // another machine's: its cookie is its check
    // The server has not taken the connection yet (no process holds its end):
    // the socket listening there does.
    return listener_is_own(ends).value_or(false);
}

XServerSocket open_tcp(const XDisplayName& name, Clock::time_point deadline) {
    XServerSocket result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + name.number);
    if (::getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found) != 0) return result;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (!connect_within(fd, a->ai_addr, a->ai_addrlen, deadline)) {
            if (Clock::now() >= deadline && result.outcome == XOpen::unreachable) result.outcome = XOpen::no_answer;
            ::close(fd);
            continue;
        }
        bool local = false;
        if (!tcp_server_usable(fd, local)) {
            ::close(fd);
            result.outcome = XOpen::foreign;
            continue;
        }
        // The cookie as X clients look it up: 127.0.0.1 is the local family.
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
        std::uint16_t family = kXFamilyInternet;
        std::string address;
        if (peer.ss_family == AF_INET6) {
            const auto& six = reinterpret_cast<const sockaddr_in6&>(peer);
            const auto* bytes = reinterpret_cast<const char*>(&six.sin6_addr);
            if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) address.assign(bytes + 12, 4);
            else {
                family = kXFamilyInternet6;
                address.assign(bytes, 16);
            }
        } else {
            const auto& four = reinterpret_cast<const sockaddr_in&>(peer);
            address.assign(reinterpret_cast<const char*>(&four.sin_addr), 4);
        }
        // The cookie of this host serves its loopback address, as X clients
        // look it up for 127.0.0.1 (and here for ::1 too).
        const bool loopback = (family == kXFamilyInternet && address == std::string("\x7f\0\0\x01", 4)) ||
                              (family == kXFamilyInternet6 && address == std::string(15, '\0') + '\x01');
        if (loopback) {
            family = kXFamilyLocal;
            address = host_name();
        }
        ::freeaddrinfo(found);
        result.outcome = XOpen::connected;
        result.fd = fd;
        result.screen = name.screen;
        result.auth = cookie_for(family, address, name.number);
        return result;
    }
    ::freeaddrinfo(found);
    return result;
}

// Works on unsigned bytes, so values from 0x80 up are not sign-extended. Bytes 01 00 give 256,
// which is kXFamilyLocal.
std::uint16_t big_endian_16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// Declaring a destructor leaves the type without an implicit move, so storing or returning an
// entry may copy it; each copy hands its own data to wipe_text when it ends.
XAuthority::~XAuthority() { wipe_text(data); }

std::optional<XDisplayName> parse_x_display(std::string_view display) {
    XDisplayName name;
    if (display.starts_with("unix/")) display.remove_prefix(5);
    else if (display.starts_with("tcp/")) {
        display.remove_prefix(4);
        name.tcp = true;
    }
    // The last colon separates the number, so the colons of an IPv6 host stay in the host:
    // "[::1]:1" gives host "::1" and number 1.
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = display.substr(0, colon);
    std::string_view rest = display.substr(colon + 1);
    if (host.ends_with(':')) return std::nullopt;  // DECnet
    if (host.find('/') != std::string_view::npos) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view screen;
    // Searched only after the colon, so dots in the host don't matter. "localhost:10.2" gives
    // number 10 and screen 2, while "localhost:10." is refused for its empty screen.
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        screen = rest.substr(dot + 1);
        rest = rest.substr(0, dot);
        if (!whole_number(screen, name.screen)) return std::nullopt;
    }
    if (!whole_number(rest, name.number)) return std::nullopt;
    if (host == "unix") {
        if (name.tcp) return std::nullopt;
        host = {};
    }
    if (!host.empty()) name.tcp = true;
    // "tcp/:1" names no host but asks for TCP, so it goes to localhost, port 6001.
    if (name.tcp && host.empty()) host = "localhost";
    name.host.assign(host);
    return name;
}

std::vector<XAuthority> parse_x_authority(std::span<const char> bytes) {
    std::vector<XAuthority> entries;
    std::size_t at = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Reads one length-prefixed field and moves `at` past it. `at` never passes the end, so the
    // subtractions can't wrap.
    const auto field = [&](std::string& out) {
        if (bytes.size() - at < 2) return false;
        const std::size_t length = big_endian_16(p + at);
        at += 2;
        if (bytes.size() - at < length) return false;
        out.assign(bytes.data() + at, length);
        at += length;
        return true;
    };
    while (bytes.size() - at >= 2) {
        XAuthority entry;
        entry.family = big_endian_16(p + at);
        at += 2;
        // The order is that of the file. A field that is cut off drops the whole entry, and the
        // earlier ones are kept.
        if (!field(entry.address) || !field(entry.number) || !field(entry.name) || !field(entry.data)) break;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<XAuthority> pick_x_authority(const std::vector<XAuthority>& entries, std::uint16_t family,
                                           std::string_view address, int number) {
    const std::string display = std::to_string(number);
    for (const auto& entry : entries) {
        const bool place = entry.family == kXFamilyWild || (entry.family == family && entry.address == address);
        // Numbers are compared as text, so an entry holding "01" does not match display 1. File
        // order decides between matches: a wild entry placed first wins over an exact one after
        // it.
        const bool shown = entry.number.empty() || entry.number == display;
        if (place && shown && entry.name == kCookieName) return entry;
    }
    return std::nullopt;
}

XServerSocket open_x_display(const std::string& display, Clock::time_point deadline) {
    const auto name = parse_x_display(display);
    // A name that can't be parsed gives the default result: unreachable, with no descriptor.
    if (!name) return {};
    XServerSocket result = name->tcp ? open_tcp(*name, deadline) : open_unix(name->number, deadline);
    result.screen = name->screen;
    return result;
}

}  // namespace vrk::sys
