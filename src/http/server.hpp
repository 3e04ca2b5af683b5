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

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/application.hpp"
#include "http/server_options.hpp"

namespace vrk::http {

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

    // Takes `listening_fds`, TCP sockets already bound and listening on one
    // port (handed over by a service manager), in place of `bind`: the server
    // owns them from then on, whatever the answer. The listen address is not
    // bound; its host still counts as one of the names a request's Host may
    // give. Returns why they cannot serve (none, not a TCP socket, not
    // listening, a TLS context that is not ready), nothing on success. Call
    // once, before `run`.
    [[nodiscard]] std::optional<std::string> adopt(const std::vector<int>& listening_fds);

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
