// Inside the HTTP server only: the body of a request whose route streams
// it, handed to its handler as the handler reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/body_blocks.hpp"
#include "http/body_rate.hpp"
#include "http/request_parser.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// The body of a request whose route streams it, read from the connection as
// the handler asks: the bytes already buffered after the head first. The
// client is told to send it ("100 Continue", when it waits for that) only at
// the first read, so an answer given before reading never makes it send a
// large body in vain. A body of known length is read straight into the
// handler's buffer (`read_into`), record after record, without passing the
// parser; a chunked one is decoded by the parser.
//
// Built for PlainStream and TlsStream: request_body.cpp reads, tls_body.cpp
// opens a large TLS body's records from raw blocks.
template <class Stream>
class StreamedBody final : public BlockBodySource {
public:
    StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 std::chrono::milliseconds read_timeout, BodyRate rate);

    asio::awaitable<BodyRead> read() override;
    asio::awaitable<BodyRead> read_into(std::span<char> into) override;

    // The whole body has been handed out: the connection may serve another request.
    bool complete() const;

private:
    // The outcome that ends the body, if a read ended it, and the bytes it gave.
    using Got = std::pair<std::optional<BodyRead>, std::size_t>;

    // request_body.cpp
    bool more_here();
    asio::awaitable<BodyRead> read_known(std::span<char> into, bool fill);
    asio::awaitable<bool> send_continue();
    asio::awaitable<Got> read_some(asio::mutable_buffer into, bool raw = false);
    BodyRead finish(BodyStatus status);
    BodyRead too_slow();

    // tls_body.cpp
    bool records();
    std::size_t record_length(std::size_t at) const;
    std::size_t whole_records_end() const;
    asio::awaitable<Got> read_records(std::span<char> into, bool wait);
    void take_rbio_bytes();
    std::size_t read_limit();
    std::size_t open_records(std::span<char> into);

    Stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::chrono::milliseconds read_timeout_;
    BodyRate rate_;
    bool continue_pending_;
    std::optional<BodyStatus> outcome_;
    // A body of known length: the bytes not read yet. Absent: chunked.
    std::optional<std::uint64_t> left_;
    // Chunked: decoded bytes not handed out yet (in the parser's piece).
    std::string_view spill_;
    // `read` of a body of known length reads into this.
    std::vector<char> own_;
    // TLS, a body of known length read by raw blocks: the bytes read from
    // the socket and not opened yet, from raw_begin_ to raw_end_ (whole
    // records, the last perhaps in part, each lying wholly inside the body),
    // and whether they broke TLS or ended the connection.
    std::vector<char> raw_;
    std::size_t raw_begin_ = 0;
    std::size_t raw_end_ = 0;
    bool raw_fault_ = false;
};

}  // namespace vrk::http::detail
