// What a server is configured with: where it listens, its workers, limits
// and TLS, and whom it serves. Read by the server and by each connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/application.hpp"
#include "http/tls_context.hpp"

namespace vrk::http {

inline constexpr std::string_view kOtherAccountRefusal = "Requests from another account of this machine are not allowed";

struct ServerOptions {
    // "host:port"; the host may be a name ("localhost": every address it
    // resolves to is bound), an IPv4 literal or an IPv6 literal in brackets.
    std::string listen_address;
    // Worker threads; 0 counts as 1.
    std::size_t workers = 2;
    int backlog = 1024;
    // Largest request body read, in bytes. A larger one is not read: the
    // request reaches the application with `body_too_large` set and an empty
    // body, and the connection closes after the answer.
    std::uint64_t body_limit = 2000 * 1024;
    // Absent: plain HTTP. Must be `ready()`.
    std::shared_ptr<TlsContext> tls = nullptr;
    // Called once per worker, on that worker's thread, when `run` starts and
    // before any connection is accepted.
    ApplicationFactory factory = nullptr;
    // SIGINT and SIGTERM stop the server while `run` runs.
    bool stop_on_signals = false;
    // Descriptors left free for everything but connections: while fewer are
    // free, no connection is accepted (they wait in the backlog) and the count
    // is looked at again every 100 ms. 0: accept while the system lets us.
    std::size_t descriptor_reserve = 0;
    // Names a request's Host may give besides this machine's own ("localhost",
    // loopback addresses, the connection's own address, the listen address's
    // host and the host name), with or without the listening port: the
    // operator's DNS name. A request naming another host is answered 400 and
    // its connection closed (a page reaching us through DNS rebinding).
    std::vector<std::string> host_names{};
    // Longest wait for the next bytes of a body that its route streams (each
    // read has its own).
    std::chrono::milliseconds stream_read_timeout = std::chrono::seconds(60);
    // The least rate of a streamed body: once the server has waited
    // `stream_rate_window` in all for its bytes, it must have come at
    // `stream_min_rate` bytes per second of that waiting on average; a slower
    // one ends its reads with a time-out and its connection is closed (no
    // answer). Time the handler spends elsewhere does not count. 0: no rate.
    std::chrono::milliseconds stream_rate_window = std::chrono::seconds(60);
    std::uint64_t stream_min_rate = 64 * 1024;
    // Most connections one peer holds open at once: for a local peer (one
    // whose socket the kernel holds) one account (the uid owning that
    // socket), otherwise one address. A connection more is closed as soon as
    // it is accepted, and a WARN per peer and minute says so. 0: no limit.
    std::size_t connections_per_peer = 256;
    // Set: the server serves only the account that runs it. Every connection's
    // peer is looked up when it is accepted (one not on this machine again
    // before each request), by its four-tuple in the kernel's socket table.
    // A local peer (found there, whatever its
    // address) of another account, with no owner found, or whose lookup
    // failed, reaches the application only with a request this admits and
    // only when it is root and `root_may` is set; every other request of such
    // a peer is answered 403 with a short text before its body is read (a
    // WARN per peer uid and minute). A connection to a loopback address
    // serves local peers only (one not found there is refused); a peer that
    // is not local (the listener bound elsewhere by a setting, a peer of
    // another machine or network namespace) is served as any. Empty: every
    // account is served.
    std::function<bool(const Request& head)> other_accounts_may = nullptr;
    // Whether root, when another account, is admitted the requests
    // `other_accounts_may` admits (vrk-api: a registry run as a system
    // service). False: no other account is.
    bool root_may = false;
};

}  // namespace vrk::http
