// Who a connection comes from, and how many connections each peer holds open.
//
// The server looks a connection's peer up once, as soon as it is accepted:
// on loopback the account owning the peer's socket (`http/peer_account.*`),
// otherwise its address. Connections of one peer count together; one more
// than the limit is closed at once, and a connection's count is given back
// when it ends.
//
//     PeerConnections open(256);                         // shared by the workers
//     const PeerAccount peer = co_await look_up_peer(socket);
//     auto slot = open.take(peer.key());
//     if (!slot) { socket.close(); co_return; }          // that peer holds 256 already
//     ...                                                // serve; `slot` gives the count back
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vrk::http {

// The peer of one connection.
struct PeerAccount {
    bool loopback = false;
    bool other = false;          // on loopback: another account, or none found; also an unreadable peer
    std::optional<uid_t> uid{};  // on loopback: the owner found
    unsigned short port = 0;     // the peer's port
    std::string address;         // the peer's address; empty when it cannot be read

    // What its connections are counted under: the account on loopback when
    // its owner is known, else the address.
    std::string key() const;
};

// Looks the peer of a connected socket up. The netlink query is answered by
// the kernel within the call, so it runs on the calling thread, and its
// answer is final, "no owner" included; only where netlink cannot be asked
// are the kernel's tables read, on the blocking pool (a DEBUG line
// "peer looked up in the TCP tables" each time).
boost::asio::awaitable<PeerAccount> look_up_peer(boost::asio::ip::tcp::socket& socket);

// The account owning the listening socket of a service on this machine
// (vrk-api: the registry it registers with), looked up when asked and kept
// for a minute. For any thread.
//
//     ListenerOwner registry("localhost", 51883);
//     if (peer.uid && co_await registry.owner() == peer.uid) ...  // the registry's account
class ListenerOwner {
public:
    // `host`: a name or an address (an IPv6 one may stand in brackets); only
    // the loopback addresses it stands for count.
    ListenerOwner(std::string host, std::uint16_t port);
    ListenerOwner(const ListenerOwner&) = delete;
    ListenerOwner& operator=(const ListenerOwner&) = delete;

    // The one account whose socket listens there (owner_of_listeners);
    // nothing when none does, or two do. A lookup (the name resolved, then
    // netlink, else the kernel's tables) runs on the blocking pool, one at a
    // time: while one runs, the owner found before is answered (nothing
    // before the first has ended).
    boost::asio::awaitable<std::optional<uid_t>> owner();

private:
    std::optional<uid_t> look_up() const;

    const std::string host_;
    const std::uint16_t port_;
    std::mutex mutex_;
    std::optional<uid_t> owner_;
    std::chrono::steady_clock::time_point until_{};
    bool looking_up_ = false;
};

// The open connections of every peer, for any thread.
class PeerConnections {
public:
    // `limit`: most connections of one peer; 0: no limit.
    explicit PeerConnections(std::size_t limit) : limit_(limit) {}
    PeerConnections(const PeerConnections&) = delete;
    PeerConnections& operator=(const PeerConnections&) = delete;

    // One counted connection; gives it back when it goes.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_ != nullptr) owner_->release(key_);
        }

    private:
        friend class PeerConnections;
        Slot(PeerConnections* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        PeerConnections* owner_;
        std::string key_;
    };

    // Counts one more connection of `peer`; nothing when it has `limit` open.
    std::optional<Slot> take(const std::string& peer);

private:
    void release(const std::string& peer);

    std::size_t limit_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> open_;
};

// Whether a WARN of kind `what` about `peer` is due: one per kind, peer and
// minute, so a peer that keeps trying cannot fill the log.
bool peer_warning_due(std::string_view what, const std::string& peer);

}  // namespace vrk::http
