// Inside the HTTP server only: an answer as bytes on the wire. The
// application's Response becomes a head and a body (or a file to send after
// the head); a connection closes after its last answer lingering, so that
// the client reads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// A bare 500: the answer when the handler gave none.
Response internal_error();

// Closes a connection whose answer is out, lingering: stop sending (TLS
// close_notify, then the socket's write side), then read and drop what the
// client still sends until it closes, within kLingerTime and kLingerLimit.
// Closing with unread bytes would reset the connection, and a client still
// sending a body would lose the answer it has not read yet.
// Built for PlainStream and TlsStream, as the writes below.
template <class Stream>
asio::awaitable<void> close_connection(Stream& stream);

// The application's answer as bytes. The headers go out in the application's
// order and spelling; invalid ones are dropped, and the server alone frames the
// body (Content-Length) and says whether the connection stays open.
struct WireResponse {
    std::string head;
    std::string body;
    // Sent after the head instead of `body`.
    std::shared_ptr<FileBody> file;
    std::shared_ptr<const std::string> shared_body;
    bool keep_alive = false;
};

WireResponse to_wire(Response response, unsigned version, bool head_request, bool keep_alive);

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const WireResponse& wire);

// Answers a request that cannot be (or is not) read with a status and a
// short text, then closes.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned status, std::string_view text = {});

}  // namespace vrk::http::detail
