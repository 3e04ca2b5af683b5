/*
 * Feeds a connection's bytes to the incremental parser until a request's head is complete, and
 * judges what the parsed head says about its body. Parsing what the buffer holds alternates with
 * reading more from the stream; bytes the parser did not use stay in the buffer for the body's
 * reader. The predicates look only at an error code or at what the parser has stored.
 */
#include "http/request_parser.hpp"

#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace vrk::http::detail {

// Parser errors share one category, so `bad_target` serves merely as a sample of it; socket errors
// belong to others. The two codes excepted mean that the peer closed.
bool is_malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool expects_continue(const RequestParser& parser) {
    const auto expect = parser.request.headers.first("Expect");
    return parser.version >= 11 && expect && iequals(*expect, "100-continue");
}

template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            const auto data = buffer.data();
            // This view holds for the one `put` only, since consuming or preparing the buffer may
            // invalidate the bytes beneath it.
            parser.input = {static_cast<const char*>(data.data()), data.size()};
            const std::size_t used = parser.put(data, ec);
            parser.input = {};
            buffer.consume(used);
            if (!ec && parser.is_header_done()) co_return error_code{};
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        const auto space = buffer.prepare(beast::read_size(buffer, 65536));
        auto [ec, n] = co_await stream.async_read_some(space, tuple_awaitable);
        if (ec == asio::error::eof) {
            // Closing before a request's first byte is the ordinary end of a kept-alive
            // connection.
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code end;
            parser.put_eof(end);
            co_return end ? end : bhttp::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

template asio::awaitable<error_code> read_head(PlainStream&, beast::flat_buffer&, RequestParser&);
template asio::awaitable<error_code> read_head(TlsStream&, beast::flat_buffer&, RequestParser&);

bool transfer_encoding_acceptable(const RequestParser& parser) {
    std::vector<std::string_view> codings;
    for (const auto& header : parser.request.headers.items) {
        if (!iequals(header.name, "transfer-encoding")) continue;
        // Every element, empty ones too: "chunked," is no list we frame by.
        const std::string_view value = header.value;
        for (std::size_t start = 0;;) {
            const auto comma = value.find(',', start);
            std::string_view item = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            // "gzip, chunked" gives two codings, and "chunked," gives "chunked" and an empty one,
            // so both fail the test for a single coding below.
            codings.push_back(item);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (codings.empty()) return true;
    return !parser.folded_transfer_encoding && parser.version >= 11 && codings.size() == 1 &&
           iequals(codings.front(), "chunked");
}

}  // namespace vrk::http::detail
