#include "http/peer_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "http/peer_account.hpp"
#include "http/peer_device.hpp"

namespace vrk::http {

namespace {

constexpr std::string_view kLogTarget = "vrk_api::http::server";

std::string address_text(const sockaddr_storage& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = address.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    if (::inet_ntop(address.ss_family, raw, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

// The peer's socket asked of a lookup that also finds a socket bound to a
// device, on the blocking pool. Its listing walks the kernel's whole table of
// connections (about 6 ms at 16,000 sockets, 23 ms at 42,600), so one runs
// at a time in the process: a flood of connections that need it costs at
// most one core's share of the kernel's time and one thread of the pool,
// and waits its turn on no thread at all.
boost::asio::awaitable<PeerSocket> bound_peer(ConnectionEnds ends, std::uint32_t device) {
    static auto* one_listing = new core::AsyncMutex();
    const auto turn = co_await one_listing->lock();
    co_return co_await core::on_blocking_pool([ends, device] { return find_bound_peer_by_netlink(ends, device); });
}

// Which account may have written the packets of a peer elsewhere, judged by
// the devices they came by: by the routed device alone where it tells (one
// question to the kernel, as the socket lookup is), else on the blocking
// pool, since it dumps the kernel's links, neighbours and bridges'
// forwarding databases, or reads sysfs; one such runs at a time in the
// process, as the listing does.
boost::asio::awaitable<PeerDevice> device_of(sockaddr_storage peer, std::uint32_t interface) {
    if (const auto alone = peer_device_alone(interface)) co_return *alone;
    static auto* one_judgement = new core::AsyncMutex();
    const auto turn = co_await one_judgement->lock();
    co_return co_await core::on_blocking_pool([peer, interface] { return peer_device(interface, peer); });
}

// The peer's socket read from the kernel's TCP tables, on the blocking pool.
boost::asio::awaitable<PeerSocket> in_tables(ConnectionEnds ends) {
    log::event(kLogTarget, log::Level::Debug, "peer looked up in the TCP tables");
    co_return co_await core::on_blocking_pool([ends] { return find_peer_in_tables(ends); });
}

}  // namespace

std::string PeerAccount::key() const {
    if (local && uid) return "uid " + std::to_string(*uid);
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
    auto found = ask_peer_owner_by_netlink(ends);
    bool by_tables = false;
    if (!found.answered) {
        found = co_await in_tables(ends);
        by_tables = true;
    }
    // Only a peer the kernel's table was read for and does not hold, and
    // whose address is not this machine's, is elsewhere; over loopback not
    // even that one (nothing but this machine reaches a loopback address).
    // The exact lookup misses a socket bound to a device (the tables do
    // not), so a peer at an address of this machine, loopback included (a
    // client bound to lo), is looked for again; one still not found counts
    // as local with no owner.
    bool elsewhere = false;
    if (found.answered && !found.found) {
        const bool loopback = is_loopback_address(ends.peer) || is_loopback_address(ends.local);
        const MachineAddress address = this_machines_address(ends.peer);
        if (address.local || loopback) {
            if (!by_tables) {
                found = co_await bound_peer(ends, address.local ? address.interface : 0);
                if (!found.answered) found = co_await in_tables(ends);
            }
        } else if (const PeerDevice device = co_await device_of(ends.peer, address.interface); device.given_away) {
            // Packets to and from the peer pass through a tun/tap device an
            // account may open (the route's device, or one below it that the
            // peer came by): that account's, whatever address it writes them
            // from (the owner's when no group shares the device; of no known
            // owner when which device below it cannot be told).
            log::event(kLogTarget, log::Level::Debug, "peer reached through a tun/tap device of an account",
                       {{"port", std::to_string(account.port)},
                        {"owner", device.owner ? std::to_string(*device.owner) : std::string("none")},
                        {"group", device.group ? std::to_string(*device.group) : std::string("none")}});
            found = {.answered = true, .found = true, .uid = device.account()};
        } else {
            elsewhere = true;
            log::event(kLogTarget, log::Level::Debug, "peer not found on this machine",
                       {{"port", std::to_string(account.port)}});
        }
    }
    account.local = !elsewhere;
    account.uid = found.found ? found.uid : std::nullopt;
    account.other = account.local && (!account.uid || *account.uid != ::geteuid());
    co_return account;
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
