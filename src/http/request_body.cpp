#include "http/request_body.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "core/log.hpp"

namespace vrk::http::detail {

namespace {

// Most bytes read from the connection for one piece of a streamed body (a
// block read takes the handler's block).
constexpr std::size_t kStreamPiece = 64 * 1024;

}  // namespace

template <class Stream>
StreamedBody<Stream>::StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                   std::chrono::milliseconds read_timeout, BodyRate rate)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      read_timeout_(read_timeout),
      rate_(rate),
      continue_pending_(expects_continue(parser)) {
    if (parser_.is_done()) {
        left_ = 0;  // no body
    } else if (!parser_.chunked() && parser_.content_length()) {
        left_ = *parser_.content_length();
    } else {
        parser_.streaming = true;
        parser_.eager(true);
    }
}

template <class Stream>
asio::awaitable<BodyRead> StreamedBody<Stream>::read() {
    if (left_) {
        // What arrives next, not more: a handler may answer on a part of the body.
        if (own_.empty()) own_.resize(kStreamPiece);
        co_return co_await read_known(own_, false);
    }
    if (outcome_) co_return BodyRead{*outcome_};  // also the fault found with the last piece
    if (!co_await send_continue()) co_return BodyRead{*outcome_};
    parser_.piece.clear();
    for (;;) {
        if (parser_.is_done()) co_return finish(BodyStatus::end);
        if (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser_.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != bhttp::error::need_more) {
                // What was decoded before the fault still counts; the fault comes next.
                if (parser_.piece.empty()) co_return finish(BodyStatus::framing);
                outcome_ = BodyStatus::framing;
                co_return BodyRead{BodyStatus::piece, parser_.piece};
            }
            if (!parser_.piece.empty()) co_return BodyRead{BodyStatus::piece, parser_.piece};
            if (!ec && used > 0) continue;
        }
        auto [status, n] = co_await read_some(buffer_.prepare(kStreamPiece));
        if (status) co_return *status;
        buffer_.commit(n);
    }
}

template <class Stream>
asio::awaitable<BodyRead> StreamedBody<Stream>::read_into(std::span<char> into) {
    std::size_t filled = 0;
    if (!left_) {
        // Chunked: the parser decodes, pieces are copied in, as many as are here.
        while (filled < into.size()) {
            if (spill_.empty()) {
                if (filled > 0 && (outcome_ || (buffer_.size() == 0 && !more_here()))) break;
                const BodyRead got = co_await read();
                if (got.status != BodyStatus::piece) {
                    if (filled == 0) co_return got;
                    break;
                }
                spill_ = got.data;
            }
            const std::size_t n = std::min(spill_.size(), into.size() - filled);
            std::memcpy(into.data() + filled, spill_.data(), n);
            spill_.remove_prefix(n);
            filled += n;
        }
        co_return BodyRead{BodyStatus::piece, std::string_view(into.data(), filled)};
    }
    co_return co_await read_known(into, true);
}

template <class Stream>
bool StreamedBody<Stream>::complete() const {
    if (outcome_) return *outcome_ == BodyStatus::end;
    // Raw bytes left unopened would be lost to the next request (never
    // so: they all lie inside the body).
    if (raw_end_ > raw_begin_) return false;
    return left_ ? *left_ == 0 : parser_.is_done();
}

// Whether more of the body is here already: decrypted or received bytes
// a read would take without waiting.
template <class Stream>
bool StreamedBody<Stream>::more_here() {
    if constexpr (is_tls<Stream>) {
        SSL* ssl = stream_.native_handle();
        if (::SSL_pending(ssl) > 0 || ::BIO_ctrl_pending(::SSL_get_rbio(ssl)) > 0) return true;
        if (whole_records_end() > raw_begin_) return true;
    }
    error_code ec;
    const std::size_t waiting = beast::get_lowest_layer(stream_).socket().available(ec);
    return !ec && waiting > 0;
}

// A body of known length: its next bytes straight into `into`, as many
// as are here (`fill`: until it is full or nothing more has come; else the
// first that come), up to the body's end.
template <class Stream>
asio::awaitable<BodyRead> StreamedBody<Stream>::read_known(std::span<char> into, bool fill) {
    std::size_t filled = 0;
    if (outcome_) co_return BodyRead{*outcome_};
    if (!co_await send_continue()) co_return BodyRead{*outcome_};
    while (filled < into.size() && *left_ > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - filled, *left_));
        std::size_t n = 0;
        if (buffer_.size() > 0) {
            // What came with the head.
            n = std::min(want, buffer_.size());
            std::memcpy(into.data() + filled, buffer_.data().data(), n);
            buffer_.consume(n);
        } else if (records()) {
            auto [status, got] = co_await read_records(into.subspan(filled, want), filled == 0);
            if (status) {
                if (filled == 0) co_return *status;
                break;
            }
            if (got == 0) break;  // nothing more here
            n = got;
        } else {
            auto [status, got] = co_await read_some(asio::buffer(into.data() + filled, want));
            if (status) {
                // The bytes so far count; the fault comes with the next read.
                if (filled == 0) co_return *status;
                break;
            }
            n = got;
        }
        filled += n;
        *left_ -= n;
        if (!fill || (buffer_.size() == 0 && !more_here())) break;
    }
    if (filled == 0) co_return finish(BodyStatus::end);
    co_return BodyRead{BodyStatus::piece, std::string_view(into.data(), filled)};
}

// Says "100 Continue" when the client waits for it and the body has not
// come yet. False (the outcome set) when that fails.
template <class Stream>
asio::awaitable<bool> StreamedBody<Stream>::send_continue() {
    const bool body_left = left_ ? *left_ > 0 : !parser_.is_done();
    if (!continue_pending_ || !body_left) co_return true;
    continue_pending_ = false;
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    tcp_layer.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
    (void)n;
    tcp_layer.expires_never();
    if (!ec) co_return true;
    finish(ec == beast::error::timeout ? BodyStatus::timeout : BodyStatus::gone);
    co_return false;
}

// One read from the connection, within the read time-out and the least
// rate: the bytes read, or the outcome (already set) that ends the body.
// `raw`: from the socket itself (TLS records, their plaintext counted for
// the rate once opened).
template <class Stream>
auto StreamedBody<Stream>::read_some(asio::mutable_buffer into, bool raw) -> asio::awaitable<Got> {
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    // A time-out closes the connection (tcp_stream does): nobody reads an answer there.
    const auto allowance = rate_.allowance();
    const bool rate_bound = allowance < read_timeout_;
    const auto started = std::chrono::steady_clock::now();
    tcp_layer.expires_after(rate_bound ? allowance : BodyRate::Duration(read_timeout_));
    error_code ec;
    std::size_t n = 0;
    if (raw) {
        std::tie(ec, n) = co_await tcp_layer.async_read_some(into, tuple_awaitable);
    } else {
        std::tie(ec, n) = co_await stream_.async_read_some(into, tuple_awaitable);
    }
    tcp_layer.expires_never();
    rate_.waited(std::chrono::steady_clock::now() - started, raw ? 0 : n);
    if (ec == beast::error::timeout && rate_bound) co_return std::pair{std::optional(too_slow()), n};
    if (ec) co_return std::pair{std::optional(finish(ec == beast::error::timeout ? BodyStatus::timeout
                                                                                   : BodyStatus::gone)),
                                n};
    co_return std::pair{std::optional<BodyRead>(), n};
}

template <class Stream>
BodyRead StreamedBody<Stream>::finish(BodyStatus status) {
    outcome_ = status;
    if (status != BodyStatus::end) {
        log::event(kTarget, log::Level::Debug, "reading a streamed request body failed",
                   {{"status", status == BodyStatus::framing  ? "framing"
                               : status == BodyStatus::timeout ? "timeout"
                                                               : "gone"}});
    }
    return BodyRead{status};
}

template <class Stream>
BodyRead StreamedBody<Stream>::too_slow() {
    outcome_ = BodyStatus::timeout;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(rate_.waited());
    log::event(kTarget, log::Level::Info, "a streamed request body came too slowly; connection closed",
               {{"received", std::to_string(rate_.received())}, {"waited_ms", std::to_string(waited.count())}});
    return BodyRead{BodyStatus::timeout};
}

template class StreamedBody<PlainStream>;
template class StreamedBody<TlsStream>;

}  // namespace vrk::http::detail
