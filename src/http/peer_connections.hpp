// Who a connection comes from, and how many connections each peer holds open.
//
// The server looks a connection's peer up as soon as it is accepted (and a
// peer found elsewhere again at each request), by its four-tuple in the
// kernel's socket table (`http/peer_account.*`):
// for a local peer (one whose socket the kernel holds, or whose address is
// one of this machine's) the account owning that socket, otherwise its
// address. Connections of one
// peer count together: a local peer's by account, another by address; one
// more than the limit is closed at once, and a connection's count is given
// back when it ends.
//
//     PeerConnections open(256);                         // shared by the workers
//     const PeerAccount peer = co_await look_up_peer(socket);
//     auto slot = open.take(peer.key());
//     if (!slot) { socket.close(); co_return; }          // that peer holds 256 already
//     ...                                                // serve; `slot` gives the count back
#pragma once

#include <sys/types.h>

#include <cstddef>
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
    // Judged as a program of this machine: the kernel holds the socket at the
    // other end, or the lookup failed, or the peer was not found where only a
    // local peer can be (a loopback address at either end, or a peer address
    // that is one of this machine's), or it comes through a tun/tap device an
    // account may open.
    bool local = false;
    // To be refused unless the request is one another account may make:
    // local and of another account, or with no owner found (closed, not
    // found, a lookup that failed); also a peer whose ends cannot be read.
    // A peer that is not local is not "other": it is served as any.
    bool other = false;
    std::optional<uid_t> uid{};  // local: the owner of its socket, when found
    unsigned short port = 0;     // the peer's port
    std::string address;         // the peer's address; empty when it cannot be read

    // What its connections are counted under: the account of a local peer
    // whose owner is known, else the address.
    std::string key() const;
};

// Looks the peer of a connected socket up. The netlink query is answered by
// the kernel within the call, so it runs on the calling thread, and its
// answer is final, "no such socket" and "no owner" included; only where
// netlink cannot be asked are the kernel's tables read, on the blocking pool
// (a DEBUG line "peer looked up in the TCP tables" each time). A peer the
// first lookup missed is asked about further. One at a loopback address, or
// whose address is one of this machine's (the kernel's routing table says so
// at each connection), is looked for again by a lookup that also finds a
// socket bound to a device (on the blocking pool: it may list the kernel's
// table of connections), and is judged local with no owner when that misses
// it too. One elsewhere that is reached through a tun/tap device root gave
// to an account (the device the kernel routes the peer's address to, or one
// below it that the peer came by: a bridge's port, a macvlan's lower device;
// `http/peer_device.*`, on the blocking pool, one at a time) is that
// account's: the owner's, or of no known owner when a group shares the
// device or which device below it cannot be told. Any other is not local (a DEBUG line "peer not found on this
// machine"); the session judges such a peer again before each of its
// requests is routed, since the address may have come back meanwhile.
boost::asio::awaitable<PeerAccount> look_up_peer(boost::asio::ip::tcp::socket& socket);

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
