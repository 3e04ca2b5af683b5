// Inside the HTTP server only: serving one accepted connection on its
// worker's event loop, request after request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/memory_trim.hpp"
#include "http/application.hpp"
#include "http/host_check.hpp"
#include "http/peer_connections.hpp"
#include "http/server_options.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// Connections hand the memory they freed back to the system once a burst of
// them has ended and none is open.
core::BurstTrim& connection_memory();

// Serves the connection until it closes: its peer looked up and counted, the
// TLS handshake when configured, then its exchanges.
asio::awaitable<void> connection(tcp::socket socket, Application& app, const ServerOptions& options,
                                 const HostCheck& hosts, PeerConnections& peers);

}  // namespace vrk::http::detail
