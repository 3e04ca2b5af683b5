// One outgoing HTTP(S) POST on the calling coroutine's event loop: the request
// is written, the answer's status line and headers are read, its body is
// never looked at. No proxy is ever used. An HTTPS peer is accepted only by
// `peer_trusted` (below); the request is not sent to a peer that fails it.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace vrk::http
