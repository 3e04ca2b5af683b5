#include "http/session.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.hpp"
#include "http/peer_account.hpp"
#include "http/peer_watch.hpp"
#include "http/request_body.hpp"
#include "http/request_parser.hpp"
#include "http/tls_impl.hpp"
#include "http/wire_response.hpp"

namespace vrk::http::detail {

namespace {

// Time-outs of one connection. A handler itself has none (a PIN dialog may take minutes).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kHeadTimeout = std::chrono::seconds(30);  // also the idle time between requests
constexpr auto kBodyTimeout = std::chrono::seconds(60);  // a whole body read up front
// Largest request head (request line and headers).
constexpr std::uint32_t kHeadLimit = 64 * 1024;

// What one exchange ends with.
enum class Next { KeepAlive, Close };

// Whether the request's Host names this machine. HTTP/1.1 requires exactly
// one Host (RFC 9112 section 3.2); an HTTP/1.0 request may give none.
bool host_allowed(const Request& request, unsigned version, const HostCheck& hosts, std::string_view local_address) {
    std::optional<std::string_view> host;
    for (const auto& header : request.headers.items) {
        if (!iequals(header.name, "host")) continue;
        if (host) return false;
        host = header.value;
    }
    if (!host) {
        if (version < 11) return true;
        log::event(kTarget, log::Level::Debug, "refused an HTTP/1.1 request without Host");
        return false;
    }
    if (hosts.allows(*host, local_address)) return true;
    log::event(kTarget, log::Level::Debug, "refused a request for another host",
               {{"host", log::quoted(std::string(*host).substr(0, 256))}});
    return false;
}

// One WARN per peer uid (an unknown owner counting as one) and minute.
void warn_other_account(const PeerAccount& account) {
    const std::string uid = account.uid ? std::to_string(*account.uid) : std::string("unknown");
    if (!peer_warning_due("other account", uid)) return;
    log::event(kTarget, log::Level::Warn, "refused a request from another account",
               {{"uid", uid}, {"port", std::to_string(account.port)}});
}

// One WARN per peer and minute.
void warn_too_many(const PeerAccount& account, std::size_t limit) {
    if (!peer_warning_due("too many", account.key())) return;
    log::event(kTarget, log::Level::Warn, "refused a connection: its peer holds the most connections allowed",
               {{"peer", account.key()}, {"limit", std::to_string(limit)}});
}

// What every exchange of one connection needs besides its stream.
struct Session {
    Application& app;
    const ServerOptions& options;
    const HostCheck& hosts;
    std::string local_address;
    PeerAccount peer;
    // A peer found elsewhere at accept is judged again once each request's
    // head has come, whatever an earlier judgement found: an address of
    // this machine that was gone then (a socket bound to a device keeps its
    // source address) may be back, and its socket found, or gone again. A
    // peer found local at accept keeps its judgement: a socket of this
    // machine stays one.
    bool judge_again = false;
};

// Whether a request of another account (or of a peer whose owner is not
// known) may go on: one `other_accounts_may` admits, from root when root is
// admitted.
bool admits_other_account(const Session& session, const Request& head) {
    return session.options.root_may && session.peer.uid == uid_t{0} && session.options.other_accounts_may(head);
}

// Reads the request's head. One that is not HTTP (431 for a head too large)
// or that frames its body by a Transfer-Encoding a peer could read otherwise
// is answered once; false closes the connection.
template <class Stream>
asio::awaitable<bool> read_request_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);  // judged once the head is known
    beast::get_lowest_layer(stream).expires_after(kHeadTimeout);
    auto reading = read_head(stream, buffer, parser);
    const error_code ec = co_await std::move(reading);
    if (ec) {
        if (is_malformed(ec)) co_await refuse(stream, ec == bhttp::error::header_limit ? 431 : 400);
        co_return false;
    }
    if (!transfer_encoding_acceptable(parser)) {
        co_await refuse(stream, 400);
        co_return false;
    }
    co_return true;
}

// Whether the request may go on: its Host names this machine (else 400), and
// a peer of another account is one the registry's callbacks admit (else 403).
// A refusal is answered; false closes the connection.
template <class Stream>
asio::awaitable<bool> check_host_and_account(Stream& stream, const RequestParser& parser, const Session& session) {
    if (!host_allowed(parser.request, parser.version, session.hosts, session.local_address)) {
        co_await refuse(stream, 400);
        co_return false;
    }
    if (session.options.other_accounts_may && session.peer.other) {
        if (!admits_other_account(session, parser.request)) {
            warn_other_account(session.peer);
            co_await refuse(stream, 403, kOtherAccountRefusal);
            co_return false;
        }
    }
    co_return true;
}

// What the body step leaves for the handler.
enum class BodyStep { whole, too_large, streamed, closed };

// A route that streams its body reads it itself, as its handler runs; every
// other body is read whole now, up to the limit (a larger one is not read, and
// the request says so). `closed` closes the connection.
template <class Stream>
asio::awaitable<BodyStep> decide_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      bool streamed, std::uint64_t body_limit) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    bool too_large = false;
    if (const auto length = parser.content_length(); !streamed && length && *length > body_limit) too_large = true;
    if (!streamed && !too_large && !parser.is_done()) {
        if (expects_continue(parser)) {
            tcp_layer.expires_after(kWriteTimeout);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
            (void)n;
            if (ec) co_return BodyStep::closed;
        }
        parser.body_limit(body_limit);
        tcp_layer.expires_after(kBodyTimeout);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        (void)n;
        if (ec == bhttp::error::body_limit) {
            too_large = true;
        } else if (ec) {
            // A body that breaks the framing (a bad chunk size): answer once and close.
            if (is_malformed(ec)) co_await refuse(stream, 400);
            co_return BodyStep::closed;
        }
    }
    tcp_layer.expires_never();
    if (streamed) co_return BodyStep::streamed;
    co_return too_large ? BodyStep::too_large : BodyStep::whole;
}

// The parsed request as its handler gets it.
Request handed_request(RequestParser& parser, BodyStep body_step, BodySource* body, const PeerAccount& peer) {
    Request request = std::move(parser.request);
    if (body_step == BodyStep::too_large) {
        request.body_too_large = true;
        request.body.clear();
        request.body.shrink_to_fit();
    }
    request.body_source = body;
    request.peer = &peer;
    return request;
}

// Runs the handler of the route the head matched, cancelled when the client
// goes meanwhile. A handler that throws is answered 500; nothing when the
// client has gone.
asio::awaitable<std::optional<Response>> run_watched(Application& app, Request request, RouteMatch matched,
                                                     beast::tcp_stream& connection) {
    std::optional<Response> response;
    const auto watch = std::make_shared<PeerWatch>(connection.socket());
    try {
        auto answer = run_handler(app, std::move(request), matched, *watch);
        response = co_await std::move(answer);
    } catch (const std::exception& e) {
        if (!watch->peer_gone) {
            log::event(kTarget, log::Level::Error, "request handler failed; answering 500",
                       {{"error", log::quoted(e.what())}});
        }
    } catch (...) {
        if (!watch->peer_gone) {
            log::event(kTarget, log::Level::Error, "request handler failed; answering 500",
                       {{"error", "unknown exception"}});
        }
    }
    watch->stop();
    if (watch->peer_gone) {
        // Nobody reads the answer: the connection and its descriptor go at once.
        log::event(kTarget, log::Level::Debug, "the client closed the connection; request cancelled");
        connection.close();
        co_return std::nullopt;
    }
    if (!response) response = internal_error();
    co_return response;
}

// Writes the answer; the connection stays open only when both sides keep it.
template <class Stream>
asio::awaitable<Next> write_answer(Stream& stream, Response response, unsigned version, bool head_request,
                                   bool keep_alive) {
    const auto wire = to_wire(std::move(response), version, head_request, keep_alive);
    if (!co_await write_response(stream, wire)) co_return Next::Close;
    if (!wire.keep_alive) {
        co_await close_connection(stream);
        co_return Next::Close;
    }
    co_return Next::KeepAlive;
}

// One exchange: the request's head, the host and account checks, the route
// its head matches (looked up once), the body, the handler, the answer.
template <class Stream>
asio::awaitable<Next> serve_one(Stream& stream, beast::flat_buffer& buffer, Session& session) {
    RequestParser parser;
    auto head_read = read_request_head(stream, buffer, parser);
    if (!co_await std::move(head_read)) co_return Next::Close;
    if (session.judge_again) {
        auto lookup = look_up_peer(beast::get_lowest_layer(stream).socket());
        session.peer = co_await std::move(lookup);
    }
    auto checked = check_host_and_account(stream, parser, session);
    if (!co_await std::move(checked)) co_return Next::Close;

    const RouteMatch matched = session.app.match(parser.request);
    auto deciding = decide_body(stream, buffer, parser, matched.streams_body, session.options.body_limit);
    const BodyStep body_step = co_await std::move(deciding);
    if (body_step == BodyStep::closed) co_return Next::Close;

    const unsigned version = parser.version;
    const bool head_request = parser.method == bhttp::verb::head;
    bool keep_alive = parser.keep_alive() && body_step != BodyStep::too_large;
    std::optional<StreamedBody<Stream>> body;
    if (body_step == BodyStep::streamed) {
        const ServerOptions& o = session.options;
        body.emplace(stream, buffer, parser, o.stream_read_timeout, BodyRate(o.stream_rate_window, o.stream_min_rate));
    }
    Request request = handed_request(parser, body_step, body ? &*body : nullptr, session.peer);

    auto handling = run_watched(session.app, std::move(request), matched, beast::get_lowest_layer(stream));
    std::optional<Response> response = co_await std::move(handling);
    if (!response) co_return Next::Close;
    // Unread body bytes would be taken for the next request.
    if (body && !body->complete()) keep_alive = false;
    auto writing = write_answer(stream, std::move(*response), version, head_request, keep_alive);
    co_return co_await std::move(writing);
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, Session& session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto exchange = serve_one(stream, buffer, session);
        if (co_await std::move(exchange) == Next::Close) co_return;
    }
}

}  // namespace

constexpr std::uint64_t kTrimAfterConnections = 64;

core::BurstTrim& connection_memory() {
    static core::BurstTrim trim(kTrimAfterConnections);
    return trim;
}

asio::awaitable<void> connection(tcp::socket socket, Application& app, const ServerOptions& options,
                                 const HostCheck& hosts, PeerConnections& peers) {
    const core::BurstTrim::Work counted(connection_memory());
    // Its peer, looked up before anything is read (one found elsewhere again
    // at each request); a connection more than its peer may hold is closed
    // at once.
    PeerAccount peer;
    const bool looked_up = options.other_accounts_may || options.connections_per_peer > 0;
    if (looked_up) {
        auto lookup = look_up_peer(socket);
        peer = co_await std::move(lookup);
    }
    const auto slot = peers.take(peer.key());
    if (!slot) {
        warn_too_many(peer, options.connections_per_peer);
        co_return;
    }
    // An answer's last piece goes out at once, not after the client has
    // acknowledged the one before (which a delayed acknowledgement holds for
    // tens of milliseconds).
    error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    error_code local_ec;
    const auto local = socket.local_endpoint(local_ec);
    const bool judge_again = looked_up && !peer.local;
    Session session{app, options, hosts, local_ec ? std::string() : local.address().to_string(), std::move(peer),
                    judge_again};
    const auto& tls = options.tls;
    beast::tcp_stream tcp_stream(std::move(socket));
    if (!tls) {
        auto exchanges = serve_requests(tcp_stream, session);
        co_await std::move(exchanges);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls->impl().context);
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (ec) {
        log::event(kTarget, log::Level::Debug, "TLS handshake failed", {{"error", log::quoted(error_text(ec))}});
        co_return;
    }
    auto exchanges = serve_requests(stream, session);
    co_await std::move(exchanges);
}

}  // namespace vrk::http::detail
