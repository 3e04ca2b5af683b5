// Where an outgoing call to a host goes: the one resolver of our HTTP client
// and of the registry's check of which socket such a call would reach, so the
// two always agree on the addresses, their order and when there are none.
//
//     auto found = co_await http::call_addresses(host, port, deadline);
//     if (!found) ... found.error() ...           // "cannot resolve: ..."
//     for (const sockaddr_storage& address : *found) ...   // tried in this order
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace vrk::http {

// The addresses a call to `host` at `port` tries, in the order it tries them:
// an address literal (no brackets) as it stands; any other text as the
// system's resolver answers it for stream sockets of any family, with no
// flags, in its order. The resolver runs off the caller's event loop; with a
// `deadline` its answer is waited for until then. Why there are none: "cannot
// resolve: " and the reason ("time limit reached" at the deadline).
boost::asio::awaitable<Result<std::vector<sockaddr_storage>, std::string>> call_addresses(
    std::string host, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace vrk::http
