// What only the registry's own account may change, and which port a
// registration may name.
//
// The CORS origin set decides which pages may call the registry; it changes
// (the ping's CORS step, POST /v3/cors) only for a peer on this machine whose
// socket is owned by the account running the registry, or by root. A
// registration over a local connection names as its port only one its
// account listens on, at the address the registry calls back: the listening
// socket the kernel would hand the registry's call to must be that account's
// (root may name any). The kernel's listening-socket table answers: netlink,
// else the TCP tables. The same holds whenever the registry calls the entry
// back: the account its registration was judged by must still own that
// socket, or the entry is passed over and dropped.
//
// A peer elsewhere (another machine, another network namespace) is judged by
// no account, so it may name no address of this machine: a registration whose
// API address reaches this machine (loopback, IPv4-mapped, the unspecified
// address, any address the kernel calls its own), or whose card-access
// address is one of this machine's own non-loopback addresses, is refused.
// Its entry is called back only while its API address still reaches
// elsewhere.
//
//     if (!registry_account(request)) return refused_cors_change(request);   // 403
//     if (co_await names_this_machine(request, agent)) return refused_address(request);
//     if (!co_await may_name_port(request, agent)) return refused_port(request);
//     if (!co_await port_still_owned(stored.agent, stored.claim, until)) warn_port_changed_owner(stored.agent);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/agent.hpp"
#include "http/message.hpp"
#include "http/peer_account.hpp"
#include "registry/reg_impl_models.hpp"

namespace vrk::registry {

// Whether the peer of `request`'s connection is the registry's own account
// (this process's effective uid) or root, on this machine. A peer elsewhere,
// one whose address or owner could not be read, and every other account are
// not. A request that came over no connection is not judged.
bool registry_account(const http::Request& request);

// The answer to a change of the CORS set by another account: 403 with the
// text every refusal of another account carries. Logs one WARN per peer uid
// and minute, with the uid and the peer's port only.
http::Response refused_cors_change(const http::Request& request);

// Logs, once per peer uid and minute, that a registration's CORS step was
// passed over because its peer is not the registry's account.
void warn_cors_step_skipped(const http::Request& request);

// The uid owning the listening socket that takes a connection to the first
// of `targets` (in order) that any of `listeners` takes: among those, a socket
// bound to the target's own address before one bound to its family's
// wildcard, an IPv4 socket before a dual-stack IPv6 one, as the kernel
// chooses. An IPv4-mapped address counts as the IPv4 one. Nothing when no
// socket takes any target, or when two accounts' sockets tie.
std::optional<uid_t> listener_for(const std::vector<http::ListeningSocket>& listeners,
                                  const std::vector<sockaddr_storage>& targets);
// The same, with the index in `targets` of the address that socket takes.
struct TakingListener {
    std::size_t target = 0;
    uid_t uid = 0;
};
std::optional<TakingListener> taking_listener(const std::vector<http::ListeningSocket>& listeners,
                                             const std::vector<sockaddr_storage>& targets);

// The owner of the socket the registry's call to `host`:`port` would reach,
// from the kernel's listening-socket table: `host` as the call's URL holds
// it, its addresses as the call finds them (http::call_addresses). Looks up
// on the blocking pool. With a `deadline`, a name not resolved by then has no
// owner.
boost::asio::awaitable<std::optional<uid_t>> owner_of_port(
    std::string host, std::uint16_t port, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether the peer of `request` may register `agent`'s `api_port`: root, a
// peer known to be elsewhere and a request over no connection may; every
// other peer must own the listening socket a call to `api_ip`:`api_port`
// reaches. A port that is not a decimal number from 1 to 65535 is nobody's.
// Looks up on the blocking pool.
boost::asio::awaitable<bool> may_name_port(const http::Request& request, const commons::AgentRequest& agent);

// The answer to a registration refused by `may_name_port`: 403 with the text
// every refusal of another account carries; one WARN per peer uid and
// minute, with the uid and the peer's port only.
http::Response refused_port(const http::Request& request);

// Whether a call to `host` would reach this machine: some address the call
// tries (http::call_addresses) is the unspecified address or one the kernel
// calls this machine's now (http::this_machines_address; one it cannot judge
// counts as this machine's). A name that does not resolve (by `deadline`)
// reaches nothing here. Looks up on the blocking pool.
boost::asio::awaitable<bool> reaches_this_machine(
    std::string host, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether a registration by a peer elsewhere names this machine: its API
// address reaches it, or its card-access address is one of this machine's own
// addresses other than loopback (an instance elsewhere keeps its card-access
// service on its own loopback, "localhost" by default). False for every other
// peer.
boost::asio::awaitable<bool> names_this_machine(const http::Request& request, const commons::AgentRequest& agent);

// The answer to a registration refused by `names_this_machine`: 403 with the
// text of every other refusal; one WARN per peer address and minute, with
// the peer's address and port.
http::Response refused_address(const http::Request& request);

// Whether a registration's API and card-access addresses are addresses
// (reg_address.hpp), and, from a peer elsewhere, its API port a port. One
// that is not is refused as an unreadable registration is.
bool addresses_are_addresses(const http::Request& request, const commons::AgentRequest& agent);

// Logs, once per peer address and minute, that a registration from elsewhere
// was refused because the guests' bounds are reached.
void warn_guests_full(const http::Request& request);

// The WARN of a guest dropped because passes running could not reach it: its
// user name and port.
void warn_guest_unreached(const commons::AgentValue& agent);

// Whom a registration by `request`'s peer leaves its entry's port to: the
// peer's uid when `may_name_port` judged it; a peer elsewhere, with its
// address; nobody for root and a request over no connection.
PortClaim port_claim_of(const http::Request& request);

// Where a call to `agent` may go now for `claim`, from one resolution of its
// address whose answer is judged and then called, never resolved again: an
// entry whose address or port is not one (reg_address.hpp) is refused; an
// account must own the listening socket the call reaches, by the rule
// `may_name_port` applies, and the call goes to the address of that socket
// alone; every address of a peer elsewhere must not reach this machine; with
// nobody to ask (root), it may go to every address found. A name that does
// not resolve by `deadline` is not an account's own; for the others it leaves
// nothing to call (the call then fails like one that found no peer).
struct CallTarget {
    enum class Refusal { none, not_an_address, port_changed_owner, now_this_machine };
    Refusal refused = Refusal::none;
    std::vector<sockaddr_storage> addresses{};  // tried in this order
};
boost::asio::awaitable<CallTarget> call_target(const commons::AgentValue& agent, const PortClaim& claim,
                                               std::chrono::steady_clock::time_point deadline);

// Whether a call to `agent` may still be made for `claim` (`call_target`
// refuses nothing). An account must
// own the listening socket a call to `api_ip`:`api_port` reaches, by the rule
// `may_name_port` applies (a socket of another account, a tie, or none at all
// is not its own); a peer elsewhere's `api_ip` must not reach this machine;
// with nobody to ask (root), it may. Looks up on the blocking pool; a name
// not resolved by `deadline` is not an account's own.
boost::asio::awaitable<bool> port_still_owned(const commons::AgentValue& agent, const PortClaim& claim,
                                              std::chrono::steady_clock::time_point deadline);

// The WARN of an entry passed over and dropped because its address or port
// is not one: the entry's user name and port.
void warn_not_an_address(const commons::AgentValue& agent);

// The WARN of an entry passed over and dropped because its port is no longer
// its account's: the entry's user name and port.
void warn_port_changed_owner(const commons::AgentValue& agent);

// The WARN of an entry from elsewhere passed over and dropped because its API
// address now reaches this machine: the entry's user name and port.
void warn_address_now_this_machine(const commons::AgentValue& agent);

}  // namespace vrk::registry
