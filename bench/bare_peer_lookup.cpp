// What the peer-account lookup costs alone: vrk-api makes one per loopback
// connection, before its first request. Each lookup is of a new loopback
// connection (as vrk-api's is), by netlink (what vrk-api uses) and by the
// kernel's TCP tables (its fallback where netlink is refused); only the
// lookup is timed. A connection ends with a reset, so no closed remnant
// grows the tables.
//
// With a third number, also the last resort for a peer bound to a device:
// the listing of the sockets on a connection's two ports, which walks the
// kernel's whole table of connections, each of a new connection whose client
// is bound to lo (as `curl --interface lo` binds it), asked with no device so
// the exact lookup cannot stand in.
//
// Usage: bare-peer-lookup [netlink lookups (default 20000)] [table lookups (default 2000)] [listings]
// Prints, per lookup, "<us by netlink> <us by the tables> <CPU us by netlink>
// <CPU us by the tables>" (CPU: this process's user and system time), then
// with listings " <us a listing> <CPU us a listing>" on the same line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "http/peer_account.hpp"

namespace {

double cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

struct Figures {
    double wall_us = 0;
    double cpu_us = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int by_netlink = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int by_tables = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int listings = argc > 3 ? std::atoi(argv[3]) : 0;
    if (by_netlink <= 0 || by_tables <= 0 || listings < 0) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;

    const auto per_lookup = [&](int count, auto lookup, bool bound_to_lo = false) {
        Figures total;
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (bound_to_lo && ::setsockopt(client, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) std::exit(1);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
            const int accepted = ::accept(listener, nullptr, nullptr);
            vrk::http::ConnectionEnds ends;
            if (accepted < 0 || !vrk::http::connection_ends(accepted, ends)) std::exit(1);
            const double cpu_before = cpu_us();
            const auto start = std::chrono::steady_clock::now();
            const bool found = lookup(ends).has_value();
            const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
            total.cpu_us += cpu_us() - cpu_before;
            total.wall_us += spent.count();
            if (!found) {
                std::fprintf(stderr, "a lookup found no owner\n");
                std::exit(1);
            }
            const linger now{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(client);
            ::close(accepted);
        }
        return Figures{total.wall_us / count, total.cpu_us / count};
    };
    const auto netlink = per_lookup(by_netlink, [](const auto& ends) { return vrk::http::peer_owner_by_netlink(ends); });
    const auto tables = per_lookup(by_tables, [](const auto& ends) { return vrk::http::peer_owner_by_proc(ends); });
    std::printf("%.2f %.2f %.2f %.2f", netlink.wall_us, tables.wall_us, netlink.cpu_us, tables.cpu_us);
    if (listings > 0) {
        const auto listing = per_lookup(
            listings,
            [](const auto& ends) {
                const auto found = vrk::http::find_bound_peer_by_netlink(ends, 0);
                return found.found ? found.uid : std::nullopt;
            },
            true);
        std::printf(" %.1f %.1f", listing.wall_us, listing.cpu_us);
    }
    std::printf("\n");
    return 0;
}
