/*
 * Makes one HTTP or HTTPS request per connection and returns the answer or a text saying which
 * step failed. The URL is parsed, its addresses are found or taken from the caller, and the first
 * that connects is used. For HTTPS a handshake follows and the peer's certificate is judged before
 * the request is written. POST and GET share this path and differ only in the Exchange they pass
 * down. One absolute deadline, taken after the URL is parsed, covers the steps from lookup to the
 * last read.
 */
#include "http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/call_addresses.hpp"

namespace vrk::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The port stays text but has passed parse_url's checks, so it is one to five digits worth 1 to
// 65535 and later conversion cannot fail. The path is never empty and includes any query.
struct Target {
    bool https = false;
    std::string host;
    std::string port;
    std::string path;
};

// "http(s)://host[:port][/path]"; a bracketed IPv6 host keeps its brackets
// out of the host text.
std::optional<Target> parse_url(std::string_view url) {
    Target t;
    if (url.starts_with("https://")) {
        t.https = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    // An '@' would mean user information before the host, which is refused instead of being taken
    // as part of the name.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        t.host = std::string(authority.substr(1, close - 1));
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        t.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (t.host.empty()) return std::nullopt;
    if (port.empty()) port = t.https ? "443" : "80";
    // Five digits keep the sum below at 99999 at most, so it cannot overflow before the range
    // check: "65536" is rejected there, "123456" already here.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    t.port = std::string(port);
    // A space or control character would break up the request line that the path is written into.
    for (char c : t.path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    return t;
}

// The first certificate of a PEM file, as DER.
std::optional<std::string> local_certificate_der(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) return std::nullopt;
    // Starting from null makes i2d_X509 allocate the buffer itself, which must then go back
    // through OPENSSL_free.
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One request on a connected stream; the answer's head, and its body when
// `read_body` (absent when unreadable).
struct Exchange {
    // Headers and body are references, so their owner must outlive the whole call. async_post and
    // async_get ensure this by keeping them in their own coroutine frame, or in a static, until
    // the awaited call ends.
    bhttp::verb verb;
    const Headers& headers;
    const std::string& body;
    bool read_body;
    std::size_t body_limit;
};

template <class Stream>
asio::awaitable<Result<GetAnswer, std::string>> exchange(Stream& stream, const Target& target, Exchange call) {
    bhttp::request<bhttp::string_body> request{call.verb, target.path, 11};
    request.set(bhttp::field::host, target.host + ":" + target.port);
    for (const auto& h : call.headers.items) request.insert(h.name, h.value);
    // For a POST, prepare_payload derives Content-Length from the body, so the body has to be set
    // first. A GET sends neither.
    if (call.verb != bhttp::verb::get) {
        request.body() = call.body;
        request.prepare_payload();
    }
    auto [write_error, written] = co_await bhttp::async_write(stream, request, kTuple);
    if (write_error) co_return "request not sent: " + write_error.message();

    // Both reads must share this buffer and parser: reading the head may already pull in the first
    // bytes of the body.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(call.body_limit);
    auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (read_error) co_return "no answer: " + read_error.message();
    GetAnswer answer;
    answer.status = parser.get().result_int();
    for (const auto& field : parser.get())
        answer.headers.add(std::string(field.name_string()), std::string(field.value()));
    if (call.read_body) {
        // A failure here leaves the body absent but still returns the status and headers, so
        // callers can tell an unreadable body from no answer at all.
        auto [body_error, body_read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        if (!body_error) answer.body = std::move(parser.get().body());
    }
    co_return answer;
}

// Keeps the order and drops anything but IPv4 and IPv6. The port is the one stored in each
// address; the URL's port is not applied here.
std::vector<tcp::endpoint> endpoints_of(const std::vector<sockaddr_storage>& addresses) {
    std::vector<tcp::endpoint> endpoints;
    for (const sockaddr_storage& address : addresses) {
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        const std::size_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(endpoint.data(), &address, size);
        // The endpoint starts out as IPv4, so its size is set to match the family just copied in.
        endpoint.resize(size);
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

// The peer's addresses, in the order they are tried: those given, else the
// host's as found within the deadline.
asio::awaitable<Result<std::vector<tcp::endpoint>, std::string>> resolve(const Target& target,
                                                                        const std::vector<sockaddr_storage>& given,
                                                                        std::chrono::steady_clock::time_point deadline) {
    if (!given.empty()) {
        auto endpoints = endpoints_of(given);
        // Given addresses that are all of other families end the call. Falling back to a lookup
        // could connect to an address the caller did not choose.
        if (endpoints.empty()) co_return std::string("no address to call");
        co_return endpoints;
    }
    auto lookup = call_addresses(target.host, static_cast<std::uint16_t>(std::stoi(target.port)), deadline);
    auto found = co_await std::move(lookup);
    if (!found) co_return found.error();
    co_return endpoints_of(*found);
}

// The TLS settings of every call, made once per process: loading the system
// store takes longer than a handshake. The handshake always completes; the
// peer is judged afterwards, by peer_trusted, before anything is sent.
asio::ssl::context& client_context(bool system_store) {
    const auto make = [](bool with_store) {
        asio::ssl::context context(asio::ssl::context::tls_client);
        if (with_store) context.set_default_verify_paths();
        context.set_verify_mode(asio::ssl::verify_peer);
        // Accepting every certificate here only keeps the handshake going. OpenSSL still records
        // the chain's error, and call_peer reads it afterwards with SSL_get_verify_result.
        context.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
        return context;
    };
    // Both contexts are built on the first call, whichever is asked for, and then shared;
    // initialisation of function statics is thread-safe.
    static asio::ssl::context with_store = make(true);
    static asio::ssl::context without_store = make(false);
    return system_store ? with_store : without_store;
}

// Connects (and, for https, secures and judges the peer) within the time
// limit, then runs the exchange.
asio::awaitable<Result<GetAnswer, std::string>> call_peer(const std::string& url, std::chrono::milliseconds time_limit,
                                                          std::vector<sockaddr_storage> addresses,
                                                          const PeerTrust& trust, Exchange call) {
    const auto target = parse_url(url);
    if (!target) co_return std::string("not a valid URL");
    auto executor = co_await asio::this_coro::executor;

    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto lookup = resolve(*target, addresses, deadline);
    auto endpoints = co_await std::move(lookup);
    if (!endpoints) co_return endpoints.error();
    beast::tcp_stream tcp_stream(executor);
    tcp_stream.expires_at(deadline);
    // Tries the endpoints in order until one connects; the error covers the case where none did.
    auto [connect_error, endpoint] = co_await tcp_stream.async_connect(*endpoints, kTuple);
    if (connect_error) co_return "cannot connect: " + connect_error.message();

    if (!target->https) {
        auto plain = exchange(tcp_stream, *target, call);
        auto answer = co_await std::move(plain);
        co_return answer;
    }

    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), client_context(!trust.dns_name.empty()));
    // The deadline is set on the layer that now owns the socket, so the handshake and the exchange
    // remain bound by it.
    beast::get_lowest_layer(stream).expires_at(deadline);
    SSL* ssl = stream.native_handle();
    // The server name extension carries DNS names only, so it is left out for a literal address.
    if (!is_ip_literal(target->host)) SSL_set_tlsext_host_name(ssl, target->host.c_str());
    // Must precede the handshake: it makes a name mismatch part of the verify result. The name
    // checked is the one from the trust settings, which may differ from the URL's host.
    if (!trust.dns_name.empty()) SSL_set1_host(ssl, trust.dns_name.c_str());
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_error) co_return "TLS handshake failed: " + handshake_error.message();

    // This takes a reference of its own, hence the X509_free below. It is null when the peer
    // showed no certificate.
    X509* peer = SSL_get1_peer_certificate(ssl);
    // The verify result is also X509_V_OK when no certificate came, a case peer_trusted turns down
    // by its null check. Without a DNS name no host was compared, so the chain does not count.
    const bool verified = SSL_get_verify_result(ssl) == X509_V_OK && !trust.dns_name.empty();
    const bool trusted = peer_trusted(peer, verified, trust);
    X509_free(peer);
    if (!trusted) co_return std::string("peer certificate not trusted");

    auto secured = exchange(stream, *target, call);
    auto answer = co_await std::move(secured);
    co_return answer;
}

}  // namespace

// The local certificate is read from disk at each judgement, so a replaced file applies from the
// next call. A byte-for-byte match is enough even if the chain failed; a missing or unreadable
// file, or a different certificate, leaves the decision to the chain.
bool peer_trusted(X509* peer, bool chain_verified, const PeerTrust& trust) {
    if (peer == nullptr) return false;
    if (const auto local = local_certificate_der(trust.local_certificate)) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(peer, &der);
        // Sizes are compared first, so memcmp never reads past the shorter encoding.
        const bool same = size > 0 && static_cast<std::size_t>(size) == local->size() &&
                          std::memcmp(local->data(), der, local->size()) == 0;
        OPENSSL_free(der);
        if (same) return true;
    }
    return chain_verified;
}

// Passes no addresses, so the URL's host is always looked up, and skips the body: the connection
// is dropped once the head is in.
asio::awaitable<Result<PostAnswer, std::string>> async_post(PostCall call, PeerTrust trust) {
    auto sent = call_peer(call.url, call.time_limit, {}, trust,
                          Exchange{bhttp::verb::post, call.headers, call.body, false, kMaxAnswerBody});
    auto answer = co_await std::move(sent);
    if (!answer) co_return std::move(answer).error();
    co_return PostAnswer{answer->status, std::move(answer->headers)};
}

asio::awaitable<Result<GetAnswer, std::string>> async_get(GetCall call, PeerTrust trust) {
    // Exchange needs a body to refer to; a static one stays valid across suspensions.
    static const std::string no_body;
    auto sent = call_peer(call.url, call.time_limit, call.addresses, trust,
                          Exchange{bhttp::verb::get, call.headers, no_body, call.read_body, call.body_limit});
    auto answer = co_await std::move(sent);
    co_return answer;
}

}  // namespace vrk::http
