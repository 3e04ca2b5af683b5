// g++ 12 reports the coroutine frames of this file as freed by a mismatched
// delete: Asio allocates them with aligned_alloc and frees them with free, a
// pairing the warning does not follow through its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "registry/reg_guard.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "http/peer_connections.hpp"
#include "http/server.hpp"
#include "registry/reg_impl_models.hpp"
#include "registry/reg_peer.hpp"

namespace vrk::registry {

namespace {

// An address as the kernel matches it: an IPv4-mapped IPv6 address is the
// IPv4 one.
struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    std::uint16_t port = 0;

    bool wildcard() const { return bytes == std::array<unsigned char, 16>{}; }
    bool operator==(const Address&) const = default;
};

std::optional<Address> address_of(const sockaddr_storage& storage) {
    Address out;
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        out.family = AF_INET;
        std::memcpy(out.bytes.data(), &v4.sin_addr, 4);
        out.port = ntohs(v4.sin_port);
        return out;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        out.port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.bytes.data(), &v6.sin6_addr.s6_addr[12], 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.bytes.data(), v6.sin6_addr.s6_addr, 16);
        }
        return out;
    }
    return std::nullopt;
}

// How well `listener` matches a connection to `target`, as the kernel ranks
// listening sockets: 3 bound to the target's address, 2 to its family's
// wildcard, 1 a dual-stack IPv6 wildcard taking IPv4; 0 it does not take it.
int rank(const http::ListeningSocket& listener, const Address& target) {
    const auto bound = address_of(listener.address);
    if (!bound || bound->port != target.port) return 0;
    const bool wildcard = bound->wildcard();
    if (bound->family == target.family) {
        if (!wildcard && bound->bytes == target.bytes) return 3;
        return wildcard ? 2 : 0;
    }
    return target.family == AF_INET && bound->family == AF_INET6 && wildcard && !listener.v6only ? 1 : 0;
}

// The peer's uid as the WARN names it.
std::string uid_text(const http::PeerAccount* peer) {
    return peer != nullptr && peer->uid ? std::to_string(*peer->uid) : std::string("unknown");
}

// One WARN of kind `what` per peer uid and minute: the uid and the peer's port.
void warn_once(const http::Request& request, std::string_view what, std::string_view message) {
    const http::PeerAccount* peer = request.peer;
    const std::string uid = uid_text(peer);
    if (!http::peer_warning_due(what, uid)) return;
    log::event(kRegLogTarget, log::Level::Warn, message,
               {{"uid", uid}, {"port", std::to_string(peer != nullptr ? peer->port : 0)}});
}

http::Response other_account_refusal() {
    http::Response response;
    response.status = 403;
    response.body = std::string(http::kOtherAccountRefusal);
    return response;
}

// A port as a registration gives it: decimal digits only, 1 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool registry_account(const http::Request& request) {
    const http::PeerAccount* peer = request.peer;
    if (peer == nullptr) return true;
    if (!peer->local || !peer->uid) return false;
    return *peer->uid == 0 || *peer->uid == ::geteuid();
}

http::Response refused_cors_change(const http::Request& request) {
    warn_once(request, "cors change", "refused a change of the CORS origins from another account");
    return other_account_refusal();
}

void warn_cors_step_skipped(const http::Request& request) {
    warn_once(request, "cors step", "passed over the CORS origins of a registration from another account");
}

std::optional<uid_t> listener_for(const std::vector<http::ListeningSocket>& listeners,
                                  const std::vector<sockaddr_storage>& targets) {
    for (const auto& target_storage : targets) {
        const auto target = address_of(target_storage);
        if (!target) continue;
        int best = 0;
        std::optional<uid_t> owner;
        bool tied = false;
        for (const auto& listener : listeners) {
            const int score = rank(listener, *target);
            if (score == 0 || score < best) continue;
            if (score > best) {
                best = score;
                owner = listener.uid;
                tied = false;
            } else if (owner != listener.uid) {
                tied = true;
            }
        }
        // The call stops at the first address a socket takes.
        if (best > 0) return tied ? std::nullopt : owner;
    }
    return std::nullopt;
}

std::vector<sockaddr_storage> call_targets(std::string_view host, std::uint16_t port) {
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    std::vector<sockaddr_storage> targets;
    if (name.empty() || name.find('\0') != std::string::npos) return targets;
    // As the registry's call resolves it: any family, stream sockets, no flags.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return targets;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_addr == nullptr || at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, at->ai_addrlen);
        targets.push_back(address);
    }
    ::freeaddrinfo(found);
    return targets;
}

std::optional<uid_t> owner_of_port(std::string_view host, std::uint16_t port) {
    const auto targets = call_targets(host, port);
    if (targets.empty()) return std::nullopt;
    auto listeners = http::listeners_by_netlink(port);
    if (!listeners) {
        log::event(kRegLogTarget, log::Level::Debug, "listening sockets looked up in the TCP tables");
        listeners = http::listeners_by_proc(port);
    }
    return listener_for(*listeners, targets);
}

boost::asio::awaitable<bool> may_name_port(const http::Request& request, const commons::AgentRequest& agent) {
    // Judged as the name is.
    const RegisteringAccount account = registering_account(request);
    if (!account.judged) co_return true;
    if (!account.uid) co_return false;
    const uid_t uid = *account.uid;
    const auto port = port_number(agent.api_port);
    if (!port) co_return false;
    auto job = [host = agent.api_ip, port = *port] { return owner_of_port(host, port); };
    const std::optional<uid_t> owner = co_await core::on_blocking_pool(std::move(job));
    co_return owner == uid;
}

http::Response refused_port(const http::Request& request) {
    warn_once(request, "registration port", "refused a registration naming a port its account does not listen on");
    return other_account_refusal();
}

}  // namespace vrk::registry
