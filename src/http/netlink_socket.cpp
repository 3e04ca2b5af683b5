/*
 * Sends requests to the kernel over a netlink socket and takes in its answer one datagram per
 * call, sleeping in poll only when nothing is queued.
 */
#include "http/netlink_socket.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vrk::http::netlink {

namespace {

// The longest each piece of the kernel's answer is waited for.
constexpr int kWaitMs = 50;

}  // namespace

Fd open(int protocol) { return Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol)); }

bool send_to_kernel(int fd, const void* message, std::size_t length) {
    // Zeroed, so nl_pid stays 0, the kernel's own address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd, message, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

std::optional<std::size_t> receive(int fd, std::span<char> buffer) {
    for (;;) {
        // MSG_TRUNC returns the datagram's full length even when it was cut: 9000 bytes for an
        // 8192-byte buffer gives 9000, refused below.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got >= 0) {
            if (static_cast<std::size_t>(got) > buffer.size()) return std::nullopt;
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kWaitMs);
        // A signal restarts the full kWaitMs, so the limit holds per poll, not per call.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
    }
}

}  // namespace vrk::http::netlink
