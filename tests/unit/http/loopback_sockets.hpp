// Loopback sockets of this process for the peer-lookup tests: a listener on
// each family's loopback address, a client that connects to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace vrk::http {
namespace {

// The address is numeric text for inet_pton, not a host name.
struct Family {
    const char* name;
    int family;
    const char* address;
};

const Family kFamilies[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};

// Sole owner of a descriptor, with -1 for none. Declaring the move constructor removes copying, so
// no two objects close the same descriptor.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { reset(); }
    // The source gives up its descriptor, or its destructor would close the one just taken.
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&&) = delete;
    int get() const { return fd_; }
    // Setting -1 makes a second call, or the destructor after it, do nothing.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Takes the port in host order. The zero fill leaves the fields not set here, such as the IPv6
// scope, at zero.
sockaddr_storage address_of(const Family& family, unsigned short port) {
    sockaddr_storage address{};
    if (family.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, family.address, &v4.sin_addr);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, family.address, &v6.sin6_addr);
    }
    return address;
}

socklen_t size_of(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on the family's loopback address; nothing when the host has none.
std::optional<Socket> listen_on(const Family& family, sockaddr_storage& bound) {
    Socket listener(::socket(family.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::nullopt;
    // Port 0 lets the kernel pick a free one; getsockname below writes it into `bound`, so callers
    // can connect there.
    bound = address_of(family, 0);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), size_of(bound)) != 0) return std::nullopt;
    if (::listen(listener.get(), 4) != 0) return std::nullopt;
    socklen_t length = sizeof bound;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    return listener;
}

Socket connect_to(const sockaddr_storage& address) {
    Socket client(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the handshake from the listener's backlog, so one thread can connect
    // first and accept afterwards. On failure the caller gets a Socket holding -1.
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), size_of(address)) != 0) return Socket();
    return client;
}

}  // namespace
}  // namespace vrk::http
