// Outgoing HTTP(S) calls on the calling coroutine's event loop, one new
// connection each: a POST whose answer's head alone is read, and a GET whose
// answer's body is read too (up to a bound). No proxy is ever used. An HTTPS
// peer is accepted only by `peer_trusted` (below); the request is not sent to
// a peer that fails it. A whole call (name resolution, connection, handshake,
// request, answer) ends at its time limit and then fails like an unreachable
// peer.
#pragma once

#include <openssl/types.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "http/message.hpp"

namespace vrk::http {

// Whom an HTTPS peer of the registry calls must be: the holder of the local
// certificate (the user folder's "vrk.cer", compared whole; the host name is
// not checked), or a peer whose chain verifies against the system trust store
// for the operator's DNS name.
struct PeerTrust {
    std::filesystem::path local_certificate;
    std::string dns_name;
};

// The trust rule of the registry calls, in both directions: `peer` equals the
// first certificate of `trust.local_certificate`, or `chain_verified` (the
// chain verified against the system store for `trust.dns_name`) holds.
bool peer_trusted(X509* peer, bool chain_verified, const PeerTrust& trust);

struct PostCall {
    std::string url;  // "http://host:port/path" or "https://host:port/path"
    Headers headers;  // sent in this order, after Host
    std::string body;
    // The whole call (connection, handshake, request, answer's head) ends
    // after this; it then fails like an unreachable peer.
    std::chrono::milliseconds time_limit{5000};
};

struct PostAnswer {
    unsigned status = 0;
    Headers headers;
};

// The answer's head, or why none came (an invalid URL, a refused connection,
// a peer not trusted, a closed connection, the time limit).
boost::asio::awaitable<Result<PostAnswer, std::string>> async_post(PostCall call, PeerTrust trust);

// Largest answer body a GET reads unless the call says otherwise; a longer
// one counts as unreadable.
inline constexpr std::size_t kMaxAnswerBody = 2u * 1024u * 1024u;

struct GetCall {
    std::string url;  // "http://host:port/path" or "https://host:port/path"
    Headers headers;  // sent in this order, after Host; no body
    std::chrono::milliseconds time_limit{5000};
    // Whether the answer's body is read; when not, the head alone counts.
    bool read_body = true;
    // Where the call connects, tried in this order, when not empty: addresses
    // already resolved (and judged) for the URL's host, which is then not
    // resolved again; the host stays the name for TLS and the Host header.
    std::vector<sockaddr_storage> addresses{};
    // The longest body read; an answer announcing or sending more counts as
    // unreadable.
    std::size_t body_limit = kMaxAnswerBody;
};

struct GetAnswer {
    unsigned status = 0;
    Headers headers;
    // The whole body; absent when it was not read, was longer than the
    // call's body_limit, broke off or did not arrive within the time limit.
    std::optional<std::string> body;
};

// The answer, or why none came (as for async_post). An answer whose head
// arrived is an answer, whatever became of its body.
boost::asio::awaitable<Result<GetAnswer, std::string>> async_get(GetCall call, PeerTrust trust);

}  // namespace vrk::http
