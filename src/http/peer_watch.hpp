// Inside the HTTP server only: a request's handler runs as a task of its
// own, cancelled when its client goes away meanwhile.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/application.hpp"
#include "http/server_detail.hpp"

namespace vrk::http::detail {

// Watches a connection while its request's handler runs; when the client has
// gone, cancels the handler (terminal cancellation through `signal`). Lives on
// the connection's worker thread only.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
    // While bytes are pending the socket stays readable: the state is polled instead.
    static constexpr auto kPollInterval = std::chrono::milliseconds(250);

    explicit PeerWatch(tcp::socket& s) : socket(s), timer(s.get_executor()) {}

    void start();
    void poll();
    void check();
    // The handler has ended: no more checks (pending ones end on their own).
    void stop();

    tcp::socket& socket;
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool stopped = false;
    bool peer_gone = false;
};

// Runs the handler of the route the request's head matched as a task of its
// own: with a log span context of its own (every line it writes shows only
// this request's spans), and cancelled when the client closes the connection
// meanwhile.
asio::awaitable<Response> run_handler(Application& app, Request request, RouteMatch matched, PeerWatch& watch);

}  // namespace vrk::http::detail
