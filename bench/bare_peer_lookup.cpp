// What the peer-account lookup costs alone: vrk-api makes one per loopback
// connection, before its first request. Holds one loopback connection and
// looks its peer's owner up again and again, by netlink (what vrk-api uses)
// and by the kernel's TCP tables (its fallback where netlink is refused).
//
// Usage: bare-peer-lookup [lookups (default 20000)]
// Prints "<microseconds by netlink> <microseconds by the tables>" per lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "http/peer_account.hpp"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (count <= 0) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const int accepted = ::accept(listener, nullptr, nullptr);
    vrk::http::ConnectionEnds ends;
    if (accepted < 0 || !vrk::http::connection_ends(accepted, ends)) return 1;

    const auto per_lookup = [&](auto lookup) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            if (!lookup()) {
                std::fprintf(stderr, "a lookup found no owner\n");
                std::exit(1);
            }
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        return spent.count() / count;
    };
    const double netlink = per_lookup([&] { return vrk::http::peer_owner_by_netlink(ends); });
    const double tables = per_lookup([&] { return vrk::http::peer_owner_by_proc(ends); });
    std::printf("%.2f %.2f\n", netlink, tables);
    return 0;
}
