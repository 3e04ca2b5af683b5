// Inside the HTTP server only: sending an answer's file after its head.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// Sends the file's announced length block by block: each block read on the
// blocking pool while the one before goes out (two blocks at most), sealed
// into TLS records in one piece on a TLS connection, each write within the
// write time-out. False when the file cannot give all of it or the write
// fails: the connection must close, the client having been promised more
// than it got.
// Built for PlainStream and TlsStream.
template <class Stream>
asio::awaitable<bool> write_file(Stream& stream, const FileBody& file);

// Sends the head and a body held in memory: on a TLS connection sealed into
// records a block at a time, each block in one write (not a record at a time
// through the stream's 17 KiB staging); on a plain one as they are. False
// when a write fails.
// Built for PlainStream and TlsStream.
template <class Stream>
asio::awaitable<bool> write_held(Stream& stream, std::string_view head, std::string_view body);

}  // namespace vrk::http::detail
