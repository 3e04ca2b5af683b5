// The HTTP server tests' client: one connection, plain or TLS, that reads
// answers keeping their headers in wire order.
#pragma once

#include "server_harness.hpp"

namespace vrk::http::server_test {

// ---------------------------------- client ---------------------------------

struct Reply {
    // Stays 0 until a status line has been parsed.
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Gives the first match in wire order, as a copy that outlives the reply. A test about
    // repeated fields or their order must look at `headers` itself.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (header_name_equals(n, name)) return v;
        return std::nullopt;
    }
};

// Reads one answer keeping its headers in wire order.
class ReplyParser final : public bhttp::basic_parser<false> {
public:
    Reply reply;

private:
    // The base class declares this hook pure virtual, so it has to exist, but a parser for
    // responses does not call it.
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override {
        reply.status = static_cast<unsigned>(code);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        // The views point into the parser's input and do not outlast this call, so both are
        // copied.
        reply.headers.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
        reply.body.append(body.data(), body.size());
        // The return value tells the parser how many bytes were taken; a smaller number would
        // leave the rest in the buffer as unparsed input.
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        // Chunks are joined without a trace of their borders, so a chunked answer compares equal
        // to one sent with a length.
        reply.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// One connection, plain or TLS (verifying the server against the test
// certificate). Every operation gives up after the hang guard.
class Client {
public:
    // Connects and, over TLS, finishes the handshake before returning; a failure of either is
    // thrown. Afterwards exactly one of `plain_` and `tls_` is set, and the other methods choose
    // their stream by that.
    Client(unsigned short port, bool tls) {
        tcp::socket socket(context_);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (!tls) {
            plain_.emplace(std::move(socket));
            return;
        }
        ssl_.set_verify_mode(asio::ssl::verify_peer);
        // The test certificate is self-signed, so it serves as its own trust anchor.
        ssl_.load_verify_file(certificates().rsa_cert.string());
        tls_.emplace(beast::tcp_stream(std::move(socket)), ssl_);
        run(handshake());
    }

    void send(std::string raw) {
        // The write only refers to the bytes, so they are kept in a member that outlives the
        // coroutine's suspensions.
        data_ = std::move(raw);
        run(write_data());
    }
    // `head`: the answer to a HEAD request, which has no body.
    Reply read(bool head = false) { return run(read_reply(head)); }
    Reply request(std::string raw) {
        send(std::move(raw));
        return read();
    }
    // Sends `raw` while reading the answer, as a client that streams a body
    // and reads whatever comes meanwhile: the answer, and whether all of
    // `raw` went out (no reset).
    struct Streamed {
        Reply reply;
        bool sent_whole = false;
    };
    Streamed send_reading(std::string raw) {
        data_ = std::move(raw);
        // Both coroutines are queued first and then take turns on the one context, so neither a
        // full send buffer nor an early answer blocks the other.
        auto writing = asio::co_spawn(context_, write_checked(), asio::use_future);
        auto reading = asio::co_spawn(context_, read_reply(false), asio::use_future);
        context_.restart();
        context_.run_for(kHangGuard);
        // `run_for` returns when the work is done or when the time is up; asking both futures
        // without waiting tells which it was.
        if (writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
            reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("client operation hung");
        // A failed read is rethrown here, while a failed write only makes `sent_whole` false.
        return {reading.get(), writing.get()};
    }
    // The server closed the connection (rather than sending more).
    bool closed() { return run(read_end()); }
    // Goes away without reading the answer; over TLS with a close_notify first
    // when `notify` (its bytes reach the server before the FIN).
    void leave(bool notify) {
        if (tls_ && notify) {
            tls_->async_shutdown([](boost::system::error_code) {});
            context_.restart();
            context_.run_for(std::chrono::milliseconds(200));  // the close_notify is out; no answer comes
        }
        boost::system::error_code ignored;
        // The socket is closed beneath the TLS layer, so this step sends no close_notify of its
        // own.
        if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
        if (plain_) plain_->socket().close(ignored);
        context_.restart();
        // Runs the handlers that the close has made ready, without waiting for others.
        context_.poll();
    }

private:
    template <class T>
    T run(asio::awaitable<T> op) {
        // The future carries the coroutine's result or its exception, and `get` below hands either
        // to the caller.
        auto result = asio::co_spawn(context_, std::move(op), asio::use_future);
        // A context that ran out of work counts as stopped, and `run_for` would return at once
        // without this.
        context_.restart();
        context_.run_for(kHangGuard);
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("client operation hung");
        return result.get();
    }

    asio::awaitable<bool> handshake() {
        co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_return true;
    }
    asio::awaitable<bool> write_data() {
        if (tls_)
            co_await asio::async_write(*tls_, asio::buffer(data_), asio::use_awaitable);
        else
            co_await asio::async_write(*plain_, asio::buffer(data_), asio::use_awaitable);
        co_return true;
    }
    asio::awaitable<bool> write_checked() {
        // Errors come back as values, since a reset during the write is a result to report and not
        // a reason to throw.
        constexpr auto checked = asio::as_tuple(asio::use_awaitable);
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tls_)
            std::tie(ec, n) = co_await asio::async_write(*tls_, asio::buffer(data_), checked);
        else
            std::tie(ec, n) = co_await asio::async_write(*plain_, asio::buffer(data_), checked);
        co_return !ec && n == data_.size();
    }
    asio::awaitable<Reply> read_reply(bool head) {
        ReplyParser parser;
        // Lifts the parser's default cap on body size, which a large answer could exceed.
        parser.body_limit(boost::none);
        // An answer to HEAD may state a Content-Length with no body after it; without the skip the
        // parser would wait for those bytes.
        parser.skip(head);
        if (tls_)
            co_await bhttp::async_read(*tls_, buffer_, parser, asio::use_awaitable);
        else
            co_await bhttp::async_read(*plain_, buffer_, parser, asio::use_awaitable);
        co_return std::move(parser.reply);
    }
    asio::awaitable<bool> read_end() {
        // Bytes left over from an earlier read are already something more that the server sent.
        if (buffer_.size() > 0) co_return false;
        char byte;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tls_)
            std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(&byte, 1),
                                                             asio::as_tuple(asio::use_awaitable));
        else
            std::tie(ec, n) = co_await plain_->async_read_some(asio::buffer(&byte, 1),
                                                               asio::as_tuple(asio::use_awaitable));
        // Any error without data counts as closed, be it an orderly end or a reset.
        co_return n == 0 && ec;
    }

    // Declared first and so destroyed last, as the streams below need their context while they are
    // torn down.
    asio::io_context context_;
    asio::ssl::context ssl_{asio::ssl::context::tls_client};
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    // Kept between reads: when two answers arrive together, the bytes of the second wait here for
    // the next `read`.
    beast::flat_buffer buffer_;
    std::string data_;
};

// Each extra header must bring its own line end, as in "X-A: 1\r\n"; the last "\r\n" here is the
// empty line that ends the head.
inline std::string get(std::string_view target, std::string_view extra_headers = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace vrk::http::server_test
