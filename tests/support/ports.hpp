// A loopback port for a test to hand out: nothing listens on it, and a program
// the test starts can bind it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace vrk::test {

namespace detail {

// Whether a listener could bind 127.0.0.1:`port` now (0: any port; then `port` is set to it).
inline bool binds(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (bound) port = ntohs(address.sin_port);
    return bound;
}

}  // namespace detail

// A port below the machine's range for outgoing connections, so that none of
// the connections the tests open meanwhile takes it before the program binds
// it (a port the kernel hands out from that range can be). Falls back to any
// port the kernel gives when that range leaves no room below it.
inline int unused_port() {
    int ephemeral_low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    constexpr int kLowest = 10000;
    if (ephemeral_low > kLowest + 1000) {
        thread_local std::mt19937 generator{std::random_device{}()};
        std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            int port = pick(generator);
            if (detail::binds(port)) return port;
        }
    }
    int any = 0;
    if (!detail::binds(any)) throw std::runtime_error("no loopback port binds");
    return any;
}

}  // namespace vrk::test
