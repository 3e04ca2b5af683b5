#include "http/peer_connections.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "http/peer_account.hpp"

namespace vrk::http {

namespace {

constexpr std::string_view kLogTarget = "vrk_api::http::server";
// How long the owner of a listening socket, once looked up, is taken as it was.
constexpr auto kListenerOwnerKept = std::chrono::minutes(1);

std::string address_text(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = address.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    if (::inet_ntop(address.ss_family, raw, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

}  // namespace

std::string PeerAccount::key() const {
    if (loopback && uid) return "uid " + std::to_string(*uid);
    return "address " + address;
}

boost::asio::awaitable<PeerAccount> look_up_peer(boost::asio::ip::tcp::socket& socket) {
    PeerAccount account;
    ConnectionEnds ends;
    if (!connection_ends(socket.native_handle(), ends)) {
        account.other = true;
        co_return account;
    }
    const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);  // the port lies alike in both families
    account.port = ntohs(peer.sin_port);
    account.address = address_text(ends.peer);
    account.loopback = is_loopback_address(ends.peer);
    if (!account.loopback) co_return account;
    const auto asked = ask_peer_owner_by_netlink(ends);
    if (asked.answered) {
        account.uid = asked.uid;
    } else {
        log::event(kLogTarget, log::Level::Debug, "peer looked up in the TCP tables");
        account.uid = co_await core::on_blocking_pool([ends] { return peer_owner_by_proc(ends); });
    }
    account.other = !account.uid || *account.uid != ::geteuid();
    co_return account;
}

ListenerOwner::ListenerOwner(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

boost::asio::awaitable<std::optional<uid_t>> ListenerOwner::owner() {
    {
        std::lock_guard lock(mutex_);
        if (std::chrono::steady_clock::now() < until_ || looking_up_) co_return owner_;
        looking_up_ = true;
    }
    auto lookup = core::on_blocking_pool([this] { return look_up(); });
    std::optional<uid_t> found;
    try {
        found = co_await std::move(lookup);
    } catch (...) {
        std::lock_guard lock(mutex_);
        looking_up_ = false;
        throw;
    }
    std::lock_guard lock(mutex_);
    owner_ = found;
    until_ = std::chrono::steady_clock::now() + kListenerOwnerKept;
    looking_up_ = false;
    co_return found;
}

std::optional<uid_t> ListenerOwner::look_up() const {
    std::string host = host_;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(port_);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
    std::vector<sockaddr_storage> targets;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, at->ai_addrlen);
        targets.push_back(address);
    }
    ::freeaddrinfo(found);
    auto listeners = listeners_by_netlink(port_);
    if (!listeners) {
        log::event(kLogTarget, log::Level::Debug, "listening sockets looked up in the TCP tables");
        listeners = listeners_by_proc(port_);
    }
    return owner_of_listeners(*listeners, targets);
}

std::optional<PeerConnections::Slot> PeerConnections::take(const std::string& peer) {
    std::lock_guard lock(mutex_);
    std::size_t& count = open_[peer];
    if (limit_ > 0 && count >= limit_) return std::nullopt;
    ++count;
    return Slot(this, peer);
}

void PeerConnections::release(const std::string& peer) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(peer);
    if (found == open_.end()) return;
    if (--found->second == 0) open_.erase(found);
}

bool peer_warning_due(std::string_view what, const std::string& peer) {
    constexpr auto kQuiet = std::chrono::minutes(1);
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_warned;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    const auto [entry, fresh] = last_warned.try_emplace(std::string(what) + ' ' + peer, now);
    if (!fresh && now - entry->second < kQuiet) return false;
    entry->second = now;
    return true;
}

}  // namespace vrk::http
