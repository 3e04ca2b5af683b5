// Inside the HTTP server only: reading a request's head. The parser keeps
// the headers exactly as they came and hands a streamed body's bytes out
// piece by piece; the checks here judge the head's framing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/message.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// A request the parser refused (not HTTP, a bad chunk, a head too large), as
// opposed to a connection that ended or failed.
bool is_malformed(const error_code& ec);

// Parses one request straight into our Request, keeping the headers exactly
// in the order and spelling they came in (trailers of a chunked body are
// dropped).
class RequestParser final : public bhttp::basic_parser<true> {
public:
    Request request;
    unsigned version = 11;
    bhttp::verb method = bhttp::verb::unknown;
    // The bytes the running `put` parses (read_head sets them), and whether a
    // Transfer-Encoding value was folded over lines.
    std::string_view input;
    bool folded_transfer_encoding = false;
    // The body streams: its bytes go to `piece` (each read empties it), not
    // into `request.body`.
    bool streaming = false;
    std::string piece;

private:
    // A value on its field's own line lies in the input right after the name,
    // its colon and blanks; a folded one was put together elsewhere or starts
    // on a later line.
    bool folded(beast::string_view name, beast::string_view value) const {
        if (value.empty()) return false;
        const std::less_equal<const char*> before_or_at;
        const char* begin = input.data();
        const char* end = input.data() + input.size();
        const char* at = value.data();
        if (!before_or_at(begin, name.data()) || !before_or_at(name.data() + name.size(), at) ||
            !before_or_at(at + value.size(), end))
            return true;
        for (const char* p = name.data() + name.size() + 1; p < at; ++p)
            if (*p != ' ' && *p != '\t') return true;
        return false;
    }

    void on_request_impl(bhttp::verb verb, beast::string_view method_text, beast::string_view target, int v,
                         error_code&) override {
        method = verb;
        request.method.assign(method_text.data(), method_text.size());
        request.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code&) override {
        if (is_header_done()) return;
        if (field == bhttp::field::transfer_encoding && folded(name, value)) folded_transfer_encoding = true;
        request.headers.add(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length && !streaming) request.body.reserve(static_cast<std::size_t>(*length));  // never above the body limit
    }
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        (streaming ? piece : request.body).append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        (streaming ? piece : request.body).append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const RequestParser& parser);

// Reads the request head into the parser (what async_read_header does),
// telling the parser which bytes it parses.
// Built for PlainStream and TlsStream.
template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser);

// RFC 9112: only a single "chunked" coding, on HTTP/1.1, frames a request body
// by Transfer-Encoding. Any other coding ("xchunked", "gzip, chunked"), one
// on HTTP/1.0, or a value folded over lines is refused: a peer could frame
// such a request otherwise than we do.
bool transfer_encoding_acceptable(const RequestParser& parser);

}  // namespace vrk::http::detail
