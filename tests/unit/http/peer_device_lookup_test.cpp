// A client socket bound to a device, and the addresses of this machine, as
// the peer lookup finds and judges them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "http/peer_account.hpp"
#include "loopback_sockets.hpp"

namespace vrk::http {
namespace {

// A client socket bound to a device (SO_BINDTODEVICE, here lo) escapes the
// exact lookup, which names no device; the lookup that names the device, or
// lists the connection's two ports, finds it and its owner.
TEST(PeerAccount, ASocketBoundToADeviceIsFound) {
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const struct {
        const char* name;
        Family listener;
        int client_family;  // AF_INET6 for an IPv6 socket speaking IPv4 (IPv4-mapped)
        std::uint32_t interface;
    } cases[] = {
        {"IPv4, listed", kFamilies[0], AF_INET, 0},
        {"IPv4, asked with the device", kFamilies[0], AF_INET, lo},
        {"IPv4-mapped, listed", kFamilies[0], AF_INET6, 0},
        {"IPv6, listed", kFamilies[1], AF_INET6, 0},
        {"IPv6, asked with the device", kFamilies[1], AF_INET6, lo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_storage bound;
        auto listener = listen_on(c.listener, bound);
        if (!listener) {
            GTEST_LOG_(INFO) << "no " << c.listener.name << " loopback here";
            continue;
        }
        sockaddr_storage target = bound;
        if (c.client_family != bound.ss_family) {
            sockaddr_in6 mapped{};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = reinterpret_cast<const sockaddr_in&>(bound).sin_port;
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            std::memcpy(&target, &mapped, sizeof mapped);
        }
        Socket client(::socket(c.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0) << std::strerror(errno);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), size_of(target)), 0)
            << std::strerror(errno);
        Socket accepted(::accept(listener->get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        ConnectionEnds ends;
        ASSERT_TRUE(connection_ends(accepted.get(), ends));
        EXPECT_FALSE(ask_peer_owner_by_netlink(ends).found);
        const PeerSocket found = find_bound_peer_by_netlink(ends, c.interface);
        EXPECT_TRUE(found.answered);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.uid, ::geteuid());
        // The tables ignore the device.
        EXPECT_EQ(find_peer_in_tables(ends).uid, ::geteuid());
        // Gone, it is found no more, and that is an answer.
        client.reset();
        accepted.reset();
        const PeerSocket gone = find_bound_peer_by_netlink(ends, c.interface);
        EXPECT_TRUE(gone.answered);
        EXPECT_FALSE(gone.found && gone.uid);
    }
}

// An address is this machine's when the kernel's local routing table holds it.
TEST(PeerAccount, AddressesOfThisMachine) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"::ffff:127.0.0.1", true},
        {"192.0.2.250", false},  // documentation addresses no machine holds
        {"2001:db8::250", false},
        {"::ffff:192.0.2.250", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage address{};
        if (std::strchr(c.address, ':') == nullptr) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4.sin_addr), 1);
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6.sin6_addr), 1);
        }
        EXPECT_EQ(this_machines_address(address).local, c.local);
    }
    // ::1 where this machine has IPv6.
    sockaddr_storage bound;
    if (listen_on(kFamilies[1], bound)) {
        EXPECT_TRUE(this_machines_address(bound).local);
    }
}

}  // namespace
}  // namespace vrk::http
