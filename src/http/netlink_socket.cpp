/*
 * Carries out one request per fresh netlink socket, so exchanges share no state. Both paths open,
 * send, then receive: one returns a pointer to the first message in the caller's buffer, the other
 * walks datagrams in its own buffer and calls back for each message. Failures come back as nullptr
 * or false, without their cause.
 */
#include "http/netlink_socket.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace vrk::http::netlink {

namespace {

// The longest each piece of the kernel's answer is waited for.
constexpr int kWaitMs = 50;

}  // namespace

Fd open(int protocol) { return Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol)); }

bool send_to_kernel(int fd, const void* message, std::size_t length) {
    // Left zeroed, nl_pid and nl_groups address the kernel itself and no multicast group.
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
        // MSG_TRUNC makes recv return the datagram's full length even when it was cut: 9000 bytes
        // into an 8192-byte buffer give 9000, which the size check below rejects.
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got >= 0) {
            if (static_cast<std::size_t>(got) > buffer.size()) return std::nullopt;
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kWaitMs);
        // Polling again after a signal starts a new full wait, so kWaitMs bounds each poll, not
        // the whole call.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
    }
}

const nlmsghdr* ask(int protocol, const void* message, std::size_t length, std::span<char> buffer) {
    const Fd fd = open(protocol);
    if (fd.get() < 0 || !send_to_kernel(fd.get(), message, length)) return nullptr;
    const auto got = receive(fd.get(), buffer);
    if (!got) return nullptr;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    auto left = static_cast<unsigned>(*got);
    // The type is not checked: an NLMSG_ERROR message passes too, and the caller must tell it
    // apart.
    if (!NLMSG_OK(header, left) || header->nlmsg_seq != kSequence) return nullptr;
    return header;
}

bool dump_messages(int protocol, const void* message, std::size_t length, std::uint16_t wanted,
                   std::size_t fixed_size, const std::function<void(const nlmsghdr&)>& each) {
    const Fd fd = open(protocol);
    if (fd.get() < 0 || !send_to_kernel(fd.get(), message, length)) return false;
    // Aligned for the message headers; room for the largest datagram of a listing.
    std::vector<std::uint64_t> storage(64 * 1024 / sizeof(std::uint64_t));
    const std::span<char> buffer(reinterpret_cast<char*>(storage.data()), storage.size() * sizeof(std::uint64_t));
    for (;;) {
        const auto got = receive(fd.get(), buffer);
        if (!got) return false;
        auto left = static_cast<unsigned>(*got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != kSequence) return false;
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type != wanted) return false;  // an error, or nothing asked for
            // Without this, the attribute length that dump computes by unsigned subtraction could
            // wrap around.
            if (header->nlmsg_len < NLMSG_LENGTH(fixed_size)) return false;
            // The message lives in the reused buffer, so it must not be kept after the call.
            // Messages already handed over are not undone by a later false.
            each(*header);
        }
    }
}

}  // namespace vrk::http::netlink

