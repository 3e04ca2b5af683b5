/*
 * Turns an application's Response into bytes, sends them and closes connections. to_wire filters
 * the headers, decides framing and keep-alive, and moves the payload into one of three slots:
 * file, shared body or own body. write_response sends the head and then whichever slot is filled,
 * and its result says whether the writing succeeded. refuse runs that whole path for a short
 * answer and ends with the lingering close.
 */
#include "http/wire_response.hpp"

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include "core/http_token.hpp"
#include "core/log.hpp"
#include "http/file_answer.hpp"

namespace vrk::http::detail {

namespace {

// A closing connection reads and drops what the client still sends (a body
// answered before it was read) for at most this long and this much, so that
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
// Checked before each read, so the last read may pass it by less than one scratch buffer.
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;

// No control characters but horizontal tab: nothing that could end the line.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20
        // and be refused without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

Response internal_error() { return Response{500, {}, {}}; }

template <class Stream>
asio::awaitable<void> close_connection(Stream& stream) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    // Set once for the TLS shutdown and the whole drain together; a client that trickles bytes
    // does not extend it.
    tcp_layer.expires_after(kLingerTime);
    if constexpr (is_tls<Stream>) {
        // Our close_notify only: the client's is not awaited, its body records
        // are dropped below without being decrypted.
        ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        // The result is ignored: the socket's write side is shut down next either way.
        co_await stream.async_shutdown(tuple_awaitable);
    }
    error_code ec;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        std::array<char, 16 * 1024> scratch;
        std::size_t drained = 0;
        while (drained < kLingerLimit) {
            // Reads below the TLS layer. The client's close, an error or the expired deadline ends
            // the loop.
            auto [read_ec, n] = co_await tcp_layer.async_read_some(asio::buffer(scratch), tuple_awaitable);
            if (read_ec) break;
            drained += n;
        }
    }
    tcp_layer.close();
}

template asio::awaitable<void> close_connection(PlainStream&);
template asio::awaitable<void> close_connection(TlsStream&);

WireResponse to_wire(Response response, unsigned version, bool head_request, bool keep_alive) {
    if (response.status < 200 || response.status > 999) {
        // A 1xx status would announce an interim answer, and a fourth digit would break the status
        // line. The replacement discards the handler's headers and body too.
        log::event(kTarget, log::Level::Error, "handler answered an invalid status; answering 500",
                   {{"status", std::to_string(response.status)}});
        response = internal_error();
    }
    WireResponse wire;
    std::string& head = wire.head;
    head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(response.status);
    head += ' ';
    const auto status = bhttp::int_to_status(response.status);
    // A code Beast does not know, such as 299, gets an empty reason; the space before it stays, as
    // the status line requires.
    if (status != bhttp::status::unknown) head += std::string_view(bhttp::obsolete_reason(status));
    head += "\r\n";
    for (const auto& header : response.headers.items) {
        // The length is worked out below from the real payload; a second framing header could
        // contradict it.
        if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) continue;
        if (!http_token::is_token(header.name) || !valid_header_value(header.value)) {
            log::event(kTarget, log::Level::Warn, "dropped an invalid response header",
                       {{"name", log::quoted(header.name)}});
            continue;
        }
        if (iequals(header.name, "connection")) {
            // The application can turn keep-alive off here but not on. The header itself is not
            // copied, since the server writes its own below.
            if (bhttp::token_list(header.value).exists("close")) keep_alive = false;
            continue;
        }
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    const bool no_body = response.status == 204 || response.status == 304;
    // The order of choice, file, then shared body, then own body, must match the moves below, or
    // Content-Length would describe another payload. It is measured before those moves empty the
    // response.
    const std::uint64_t length = response.file          ? response.file->length()
                                 : response.shared_body ? response.shared_body->size()
                                                        : response.body.size();
    if (!no_body) head += "Content-Length: " + std::to_string(length) + "\r\n";
    // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only the departure from
    // the default is stated.
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    // An answer to HEAD keeps the Content-Length of the payload it leaves out.
    if (!no_body && !head_request) {
        if (response.file) {
            wire.file = std::move(response.file);
        } else if (response.shared_body) {
            wire.shared_body = std::move(response.shared_body);
        } else {
            wire.body = std::move(response.body);
        }
    }
    wire.keep_alive = keep_alive;
    return wire;
}

// The largest body written in one piece with its head (a TLS record's payload).
constexpr std::size_t kOneWriteBody = 16 * 1024 - 1024;

// The buffers point into `wire`, so the caller must keep it alive until the awaitable finishes.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const WireResponse& wire) {
    if (wire.file) {
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire.head), tuple_awaitable);
        (void)n;
        if (ec) co_return false;
        co_return co_await write_file(stream, *wire.file);
    }
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    // A small answer goes out whole in one write (over TLS: one record, one
    // send), not its head and then its body.
    if (!wire.shared_body && wire.body.size() <= kOneWriteBody) {
        std::string whole;
        // A body of 15360 bytes leaves 1024 for the head within a 16384-byte TLS record. A longer
        // head is still sent, only in more than one record.
        whole.reserve(wire.head.size() + wire.body.size());
        whole.append(wire.head).append(wire.body);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(whole), tuple_awaitable);
        (void)n;
        co_return !ec;
    }
    const std::string_view body = wire.shared_body ? std::string_view(*wire.shared_body) : std::string_view(wire.body);
    co_return co_await write_held(stream, wire.head, body);
}

template asio::awaitable<bool> write_response(PlainStream&, const WireResponse&);
template asio::awaitable<bool> write_response(TlsStream&, const WireResponse&);

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned status, std::string_view text) {
    const auto wire = to_wire(Response{status, {}, std::string(text)}, 11, false, false);
    // Built as HTTP/1.1 without keep-alive, so the head says "Connection: close". Lingering serves
    // a client that still has an answer to read, so a failed write skips it.
    if (co_await write_response(stream, wire)) co_await close_connection(stream);
}

template asio::awaitable<void> refuse(PlainStream&, unsigned, std::string_view);
template asio::awaitable<void> refuse(TlsStream&, unsigned, std::string_view);

}  // namespace vrk::http::detail
