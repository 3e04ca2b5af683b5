// The addresses of this machine a client may bind its socket to before it
// connects (with http_request_from): the tests that a local peer is judged
// by its socket, whatever address it speaks from.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::test {

// An address a client binds to before it connects.
struct Source {
    std::string address;
    int family;
};

// Every address of this machine's interfaces, IPv4 and IPv6, and 127.0.0.2;
// link-local ones are left out (a socket binds them only on their interface,
// which does not route to loopback), and so are the links tests make for a
// while (named "vrk…", such as a veth to a namespace of a test's own), which
// may be gone by the time a client binds their address.
inline std::vector<Source> machine_sources() {
    std::vector<Source> sources = {{"127.0.0.2", AF_INET}};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return sources;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_UP) == 0) continue;
        if (std::string_view(at->ifa_name).starts_with("vrk")) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = at->ifa_addr->sa_family;
        if (family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
            ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        } else {
            continue;
        }
        const Source source{text, family};
        if (std::none_of(sources.begin(), sources.end(), [&](const Source& s) { return s.address == source.address; }))
            sources.push_back(source);
    }
    ::freeifaddrs(list);
    return sources;
}

}  // namespace vrk::test
