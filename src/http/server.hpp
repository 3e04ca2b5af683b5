// The HTTP/1.1 server core: one accept thread hands each new connection, in
// turn, to one of `workers` worker threads; every worker runs its own
// single-threaded event loop and its own Application, and serves each of its
// connections as one coroutine (TLS handshake when configured, then request
// after request on the same connection while keep-alive allows it).
//
//     auto tls = std::make_shared<vrk::http::TlsContext>();
//     if (auto why = tls->load_private_key(folder / "vrk.pem")) ...  // the key failed
//     if (auto why = tls->load_certificate_chain(folder / "vrk.cer")) ...  // the certificate failed
//     vrk::http::Server server({.listen_address = "localhost:55123", .workers = 2,
//                               .body_limit = 2000 * 1024, .tls = tls, .factory = make_app,
//                               .stop_on_signals = true});
//     if (auto why = server.bind()) { print *why; fail; }
//     server.run();  // until stop() or SIGINT/SIGTERM
//
// No networking or TLS library header is visible here; handlers only ever see
// `Request` and `Response`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/application.hpp"

namespace vrk::http {


// A server-side TLS configuration: TLS 1.2 and 1.3 only, the "intermediate"
// cipher list for TLS 1.2 with the client's cipher preference, the default
// TLS 1.3 suites, X25519/P-256/P-384 for ECDHE and the ffdhe2048 group for DHE.
class TlsContext {
public:
    // Throws std::runtime_error when OpenSSL cannot create or configure it.
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads the private key from a PEM file. An encrypted key is refused
    // (nothing ever asks for a passphrase). Returns why it failed, nothing on
    // success. Load the key before the certificate chain.
    [[nodiscard]] std::optional<std::string> load_private_key(const std::filesystem::path& pem_file);

    // Loads the certificate chain (leaf first) from a PEM file. When a key is
    // loaded, a certificate that does not belong to it is refused too.
    // Returns why it failed, nothing on success.
    [[nodiscard]] std::optional<std::string> load_certificate_chain(const std::filesystem::path& pem_file);

    // Both the key and a matching certificate are loaded.
    bool ready() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The text of the 403 answer to a request from another account.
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
    // peer is looked up once, before its first request, by its four-tuple in
    // the kernel's socket table. A local peer (found there, whatever its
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

class Server {
public:
    explicit Server(ServerOptions options);
    // Requires that `run` is not running (it has returned or never started).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves the listen address and listens on it (backlog as configured).
    // Returns why it failed (not "host:port", a port that is no number up to
    // 65535, unresolvable, in use, a TLS context that is not ready), nothing
    // on success. Call once, before `run`.
    [[nodiscard]] std::optional<std::string> bind();

    // Whether the last failed `bind` failed because the address was in use.
    bool address_in_use() const;

    // The port bound (the first address's, when a name resolved to several);
    // 0 before a successful `bind`.
    unsigned short port() const;

    // Serves until `stop`: the calling thread becomes the accept thread.
    // Builds the applications first; an exception from the factory stops
    // everything and is rethrown. On return every worker has ended and every
    // connection and application is gone. Call once, after a successful `bind`
    // (else std::logic_error).
    void run();

    // Stops at once from any thread: closes the listeners, ends every worker's
    // event loop and drops open connections without waiting for their
    // requests. Before `run`, makes `run` return at once. Not for use inside a
    // signal handler: set `stop_on_signals` instead.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vrk::http
