/*
 * Decides whether an account owns the port its registration names, and whether an address leads to
 * this machine. A host text is unbracketed, resolved through http::call_addresses, and then judged
 * on the blocking pool, because the netlink and TCP table lookups may wait. At registration the
 * outcome is a yes or no, with a 403 and a rate-limited WARN for refusals. Before a call,
 * call_target repeats the judgement against the stored PortClaim and hands back the very addresses
 * it judged. Where no single owner can be found, the port counts as not owned.
 */
#include "registry/reg_guard.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "http/call_addresses.hpp"
#include "http/peer_connections.hpp"
#include "http/server.hpp"
#include "registry/reg_address.hpp"
#include "registry/reg_impl_models.hpp"
#include "registry/reg_peer.hpp"

namespace vrk::registry {

namespace {

bool wildcard(const http::End& end) { return end.words == std::array<std::uint32_t, 4>{}; }

// How well `listener` matches a connection to `target`, as the kernel ranks
// listening sockets: 3 bound to the target's address, 2 to its family's
// wildcard, 1 a dual-stack IPv6 wildcard taking IPv4; 0 it does not take it.
int rank(const http::ListeningSocket& listener, const http::End& target) {
    const auto bound = http::end_of(listener.address);
    if (!bound || bound->port != target.port) return 0;
    const bool any = wildcard(*bound);
    if (bound->family == target.family) {
        if (!any && bound->words == target.words) return 3;
        return any ? 2 : 0;
    }
    // Across families just one case connects: an IPv4 target reaching [::] on a socket without
    // v6only. An IPv4 socket does not take an IPv6 target.
    return target.family == AF_INET && bound->family == AF_INET6 && any && !listener.v6only ? 1 : 0;
}

// The peer's uid as the WARN names it.
std::string uid_text(const http::PeerAccount* peer) {
    return peer != nullptr && peer->uid ? std::to_string(*peer->uid) : std::string("unknown");
}

// One WARN of kind `what` per peer uid and minute: the uid and the peer's port.
void warn_once(const http::Request& request, std::string_view what, std::string_view message) {
    const http::PeerAccount* peer = request.peer;
    const std::string uid = uid_text(peer);
    // The key is kind and uid, not the port, so a peer that reconnects from new ports does not get
    // a new line each time. Peers without a known uid share the key "unknown".
    if (!http::peer_warning_due(what, uid)) return;
    log::event(kRegLogTarget, log::Level::Warn, message,
               {{"uid", uid}, {"port", std::to_string(peer != nullptr ? peer->port : 0)}});
}

// The CORS, port and address refusals share this one answer; which rule refused the request stands
// in the WARN.
http::Response other_account_refusal() {
    http::Response response;
    response.status = 403;
    response.body = std::string(http::kOtherAccountRefusal);
    return response;
}

// The host as a call's URL holds it, unbracketed; nothing for an empty one or
// one holding a NUL, which names nothing.
std::optional<std::string> call_host(std::string host) {
    // "[::1]" becomes "::1", and "[]" becomes empty and is turned down by the next line. The size
    // test comes first because front() needs a non-empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
    return host;
}

bool loopback(const http::End& end) {
    if (end.family == AF_INET) return (ntohl(end.words[0]) >> 24) == 127;
    return end.words == std::array<std::uint32_t, 4>{0, 0, 0, htonl(1)};
}

// Which addresses of `host` are this machine's, judged now: loopback and the
// unspecified address (a call to it reaches this machine) always, any other as
// the kernel says (one it cannot judge counts). Nothing when the name does
// not resolve.
struct MachineAddresses {
    bool any = false;              // some address reaches this machine
    bool beside_loopback = false;  // some such address is not a loopback one
};
// Judges addresses already found. May wait on netlink: not on an event loop.
MachineAddresses judge_addresses(const std::vector<sockaddr_storage>& targets) {
    MachineAddresses found;
    for (const auto& target : targets) {
        const auto end = http::end_of(target);
        if (!end) continue;
        // The kernel is asked last, so loopback and unspecified addresses are settled without a
        // lookup.
        if (!wildcard(*end) && !loopback(*end) && !http::this_machines_address(target).local) continue;
        found.any = true;
        if (!loopback(*end)) found.beside_loopback = true;
    }
    return found;
}
boost::asio::awaitable<MachineAddresses> machine_addresses(
    std::string host, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto given = call_host(std::move(host));
    if (!given) co_return MachineAddresses{};
    // Any port: only the addresses count.
    auto lookup = http::call_addresses(std::move(*given), 1, deadline);
    auto targets = co_await std::move(lookup);
    if (!targets || targets->empty()) co_return MachineAddresses{};
    // The job owns the addresses, as it runs on a pool thread.
    auto job = [targets = std::move(*targets)] { return judge_addresses(targets); };
    const MachineAddresses found = co_await core::on_blocking_pool(std::move(job));
    co_return found;
}

// The listening sockets at `port`: netlink, else the TCP tables. May wait: not
// on an event loop.
std::vector<http::ListeningSocket> listeners_at(std::uint16_t port) {
    auto listeners = http::listeners_by_netlink(port);
    if (!listeners) {
        log::event(kRegLogTarget, log::Level::Debug, "listening sockets looked up in the TCP tables");
        listeners = http::listeners_by_proc(port);
    }
    // When both lookups fail the list is empty, which the callers read as no owner; a port is thus
    // never taken as owned for want of information.
    return listeners ? std::move(*listeners) : std::vector<http::ListeningSocket>{};
}

bool elsewhere(const http::Request& request) { return registering_account(request).elsewhere; }

// Whether `uid` owns the listening socket a call to `api_ip`:`api_port` reaches.
boost::asio::awaitable<bool> owns_port(uid_t uid, const std::string& api_ip, std::string_view api_port,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto port = instance_port(api_port);
    if (!port) co_return false;
    auto lookup = owner_of_port(api_ip, *port, deadline);
    const std::optional<uid_t> owner = co_await std::move(lookup);
    // An empty `owner` equals no uid, so an unresolved host, a port nobody listens on and a tie
    // between accounts all give false.
    co_return owner == uid;
}

}  // namespace

// A peer with an account record passes when it is local, its uid is known, and that uid is root's
// or the registry's own effective one. A remote peer, or a local one whose uid was not found,
// fails.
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

// Logs without building an answer, unlike refused_cors_change. Its own kind keeps the two warnings
// from using up each other's minute.
void warn_cors_step_skipped(const http::Request& request) {
    warn_once(request, "cors step", "passed over the CORS origins of a registration from another account");
}

// Finds the socket a call trying `targets` in order would reach, and returns its owner with the
// index of that target, so that the caller can call exactly this address. Nothing comes back when
// no socket takes any target, or when the owner is ambiguous.
std::optional<TakingListener> taking_listener(const std::vector<http::ListeningSocket>& listeners,
                                             const std::vector<sockaddr_storage>& targets) {
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto target = http::end_of(targets[index]);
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
                // A better match makes an earlier tie among lesser ones irrelevant.
                tied = false;
            } else if (owner != listener.uid) {
                // Several sockets of one account at the same rank are no tie. With different
                // accounts it cannot be told here which socket would get the connection.
                tied = true;
            }
        }
        // The call stops at the first address a socket takes.
        if (best > 0) {
            // A tie ends the search instead of moving on to the next target, because the call
            // itself would already connect at this one.
            if (tied || !owner) return std::nullopt;
            return TakingListener{index, *owner};
        }
    }
    return std::nullopt;
}

std::optional<uid_t> listener_for(const std::vector<http::ListeningSocket>& listeners,
                                  const std::vector<sockaddr_storage>& targets) {
    const auto taking = taking_listener(listeners, targets);
    if (!taking) return std::nullopt;
    return taking->uid;
}

boost::asio::awaitable<std::optional<uid_t>> owner_of_port(
    std::string host, std::uint16_t port, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The host as the call's URL holds it: an IPv6 literal may stand in brackets.
    auto given = call_host(std::move(host));
    if (!given) co_return std::nullopt;
    auto lookup = http::call_addresses(std::move(*given), port, deadline);
    auto targets = co_await std::move(lookup);
    if (!targets || targets->empty()) co_return std::nullopt;
    // The sockets are listed after the name is resolved, so a slow lookup does not age the list.
    auto job = [targets = std::move(*targets), port] { return listener_for(listeners_at(port), targets); };
    const std::optional<uid_t> owner = co_await core::on_blocking_pool(std::move(job));
    co_return owner;
}

boost::asio::awaitable<bool> may_name_port(const http::Request& request, const commons::AgentRequest& agent) {
    // Judged as the name is.
    const RegisteringAccount account = registering_account(request);
    // An account that is not judged passes without a port check, whereas one that is to be judged
    // but has no known uid is refused. Otherwise that uid must own the socket behind api_ip and
    // api_port.
    if (!account.judged) co_return true;
    if (!account.uid) co_return false;
    auto owned = owns_port(*account.uid, agent.api_ip, agent.api_port, std::nullopt);
    co_return co_await std::move(owned);
}

http::Response refused_port(const http::Request& request) {
    warn_once(request, "registration port", "refused a registration naming a port its account does not listen on");
    return other_account_refusal();
}

boost::asio::awaitable<bool> reaches_this_machine(std::string host,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto found = machine_addresses(std::move(host), deadline);
    // A host that is empty or does not resolve gives false.
    co_return (co_await std::move(found)).any;
}

boost::asio::awaitable<bool> names_this_machine(const http::Request& request, const commons::AgentRequest& agent) {
    if (!elsewhere(request)) co_return false;
    auto api = machine_addresses(agent.api_ip, std::nullopt);
    if ((co_await std::move(api)).any) co_return true;
    auto card_access = machine_addresses(agent.sandbox_ip, std::nullopt);
    co_return (co_await std::move(card_access)).beside_loopback;
}

http::Response refused_address(const http::Request& request) {
    const http::PeerAccount* peer = request.peer;
    const std::string address = peer != nullptr ? peer->address : std::string();
    // Keyed by address where warn_once uses the uid, since a peer on another machine has no uid
    // known here.
    if (http::peer_warning_due("registration address", address)) {
        log::event(kRegLogTarget, log::Level::Warn,
                   "refused a registration from elsewhere naming an address of this machine",
                   {{"peer", address}, {"port", std::to_string(peer != nullptr ? peer->port : 0)}});
    }
    return other_account_refusal();
}

bool addresses_are_addresses(const http::Request& request, const commons::AgentRequest& agent) {
    if (!is_instance_address(agent.api_ip) || !is_instance_address(agent.sandbox_ip)) return false;
    // The port text is checked here for registrations from elsewhere. For an account that is
    // judged, may_name_port turns down a text that is no port.
    return !elsewhere(request) || instance_port(agent.api_port).has_value();
}

void warn_guests_full(const http::Request& request) {
    const http::PeerAccount* peer = request.peer;
    const std::string address = peer != nullptr ? peer->address : std::string();
    // A separate kind from "registration address", so one peer can cause both warnings within the
    // same minute.
    if (!http::peer_warning_due("registration guests", address)) return;
    log::event(kRegLogTarget, log::Level::Warn,
               "refused a registration from elsewhere: the registry holds as many guests as it takes",
               {{"peer", address}, {"port", std::to_string(peer != nullptr ? peer->port : 0)}});
}

void warn_guest_unreached(const commons::AgentValue& agent) {
    // User and port are texts the registration supplied, so both pass through logged_page_text
    // before they reach the log.
    log::event(kRegLogTarget, log::Level::Warn,
               "dropped a registration from elsewhere that " + std::to_string(kGuestUnreachedPasses) +
                   " passes running could not reach",
               {{"user", log::quoted(core::logged_page_text(agent.username))},
                {"port", core::logged_page_text(agent.api_port)}});
}

// Records at registration what call_target later compares with. `account` stays empty when the
// account was not judged, which makes call_target skip the ownership check; `from` is filled for
// peers from elsewhere and is empty otherwise.
PortClaim port_claim_of(const http::Request& request) {
    const RegisteringAccount account = registering_account(request);
    return PortClaim{.account = account.judged ? account.uid : std::nullopt,
                     .elsewhere = account.elsewhere,
                     .from = account.elsewhere && request.peer != nullptr ? request.peer->address : std::string()};
}

boost::asio::awaitable<CallTarget> call_target(const commons::AgentValue& agent, const PortClaim& claim,
                                               std::chrono::steady_clock::time_point deadline) {
    using Refusal = CallTarget::Refusal;
    // The stored texts are parsed before any lookup, so an entry that names no callable address or
    // port costs no resolution.
    const auto host = instance_host(agent.api_ip);
    const auto port = instance_port(agent.api_port);
    if (!host || !port) co_return CallTarget{Refusal::not_an_address};
    // The one resolution of this call: what is judged is what is called.
    auto lookup = http::call_addresses(*host, *port, deadline);
    auto found = co_await std::move(lookup);
    std::vector<sockaddr_storage> targets = found ? std::move(*found) : std::vector<sockaddr_storage>{};
    if (claim.elsewhere) {
        if (targets.empty()) co_return CallTarget{};
        // `targets` is captured by reference because it is returned afterwards, so it must stay
        // untouched until the job has ended.
        auto job = [&targets] { return judge_addresses(targets).any; };
        const bool local = co_await core::on_blocking_pool(std::move(job));
        if (local) co_return CallTarget{Refusal::now_this_machine};
        co_return CallTarget{Refusal::none, std::move(targets)};
    }
    // Without a judged account there is no owner to compare, so the addresses go out as found,
    // even an empty list.
    if (!claim.account) co_return CallTarget{Refusal::none, std::move(targets)};
    // With an account on record, a host that no longer resolves is reported like a lost port,
    // since ownership cannot be shown.
    if (targets.empty()) co_return CallTarget{Refusal::port_changed_owner};
    const std::uint16_t number = *port;
    auto job = [&targets, number] { return taking_listener(listeners_at(number), targets); };
    const std::optional<TakingListener> taking = co_await core::on_blocking_pool(std::move(job));
    if (!taking || taking->uid != *claim.account) co_return CallTarget{Refusal::port_changed_owner};
    // The address whose socket was judged, and no other.
    co_return CallTarget{Refusal::none, {targets[taking->target]}};
}

boost::asio::awaitable<bool> port_still_owned(const commons::AgentValue& agent, const PortClaim& claim,
                                              std::chrono::steady_clock::time_point deadline) {
    auto target = call_target(agent, claim, deadline);
    // The judged addresses are dropped here, so a caller about to make a call needs call_target
    // itself; resolving again could give other addresses.
    co_return (co_await std::move(target)).refused == CallTarget::Refusal::none;
}

// Matches Refusal::now_this_machine; the two functions below match not_an_address and
// port_changed_owner.
void warn_address_now_this_machine(const commons::AgentValue& agent) {
    log::event(kRegLogTarget, log::Level::Warn,
               "passed over and dropped a registration from elsewhere whose address is now this machine's",
               {{"user", log::quoted(core::logged_page_text(agent.username))},
                {"port", core::logged_page_text(agent.api_port)}});
}

// The port may be arbitrary text here, as failing to parse is one reason for this refusal.
void warn_not_an_address(const commons::AgentValue& agent) {
    log::event(kRegLogTarget, log::Level::Warn,
               "passed over and dropped a registration whose address or port is none to call",
               {{"user", log::quoted(core::logged_page_text(agent.username))},
                {"port", core::logged_page_text(agent.api_port)}});
}

// Also covers a host that no longer resolves and a port shared by several accounts, because
// call_target gives the same refusal for them.
void warn_port_changed_owner(const commons::AgentValue& agent) {
    log::event(kRegLogTarget, log::Level::Warn,
               "passed over and dropped a registration whose port its account no longer listens on",
               {{"user", log::quoted(core::logged_page_text(agent.username))},
                {"port", core::logged_page_text(agent.api_port)}});
}

}  // namespace vrk::registry
