// Inside the HTTP server only: what its parts (the session, the request
// parser, the streamed body, the answer writers) share: the names of the
// networking libraries, the two kinds of connection stream, the log target
// and the limits more than one part keeps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/message.hpp"

namespace vrk::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A connection's stream: plain HTTP or TLS. The parts that take a stream are
// built for these two.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
inline constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

inline constexpr std::string_view kTarget = "vrk_api::http::server";

// The longest a whole answer takes to go out, and each piece of a file answer.
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline std::string error_text(const error_code& ec) { return ec.message(); }

inline bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

}  // namespace vrk::http::detail
