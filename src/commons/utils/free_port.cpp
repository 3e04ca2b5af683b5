/*
 * Probes loopback TCP ports by really binding and listening on them, then closing the socket
 * again. The search walks upward from a fixed or random start, skips the excluded ports and
 * returns the first one whose probe succeeds. The port is not kept reserved, so the caller still
 * has to bind it.
 */
#include "commons/utils/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/log.hpp"

namespace vrk::commons::utils {

namespace {
constexpr std::string_view kTarget = "vrk_api::commons::utils";
}

bool is_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

std::optional<std::uint16_t> get_rnd_free_port(std::uint16_t min, std::uint16_t max,
                                               std::span<const std::uint16_t> excluded, bool random) {
    log::Span span(kTarget, "get_rnd_free_port");
    std::uint32_t start = min;
    if (random) {
        if (max < min) return std::nullopt;
        thread_local std::mt19937_64 generator{std::random_device{}()};
        // Both ends count: 50000 to 50010 draws an offset from 0 to 10, and offset 7 starts the
        // search at 50007.
        std::uniform_int_distribution<std::uint32_t> offset(0, static_cast<std::uint32_t>(max - min));
        start = min + offset(generator);
    }
    // The counter is 32 bits wide so that with max 65535 it can reach 65536 and end the loop; a
    // 16-bit one would wrap to 0.
    for (std::uint32_t port = start; port <= max; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (std::find(excluded.begin(), excluded.end(), candidate) != excluded.end()) continue;
        if (is_port_free(candidate)) return candidate;
    }
    std::fprintf(stderr, "No free port found between %u and %u\n", static_cast<unsigned>(start),
                 static_cast<unsigned>(max));
    std::exit(1);
}

}  // namespace vrk::commons::utils
