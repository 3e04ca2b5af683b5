#include "http/peer_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>

#include "core/blocking_pool.hpp"
#include "http/peer_account.hpp"

namespace vrk::http {

namespace {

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
    account.uid = peer_owner_by_netlink(ends);
    if (!account.uid) account.uid = co_await core::on_blocking_pool([ends] { return peer_owner_by_proc(ends); });
    account.other = !account.uid || *account.uid != ::geteuid();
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

}  // namespace vrk::http
