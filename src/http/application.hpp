// The boundary between the HTTP server and what answers requests: the server
// builds one Application per worker thread through the factory and hands it
// every request of the connections that worker serves.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"

namespace vrk::http {

class Application {
public:
    virtual ~Application() = default;
    // Asked once with the request's head, before any byte of its body is
    // read: the route that answers it, and whether its handler reads the body
    // itself through `body_source`, with no size limit (otherwise the server
    // reads the body whole first). The server hands the match back to
    // `handle` with the whole request.
    virtual RouteMatch match(const Request& /*head*/) const { return {}; }
    // Runs on the worker's own thread; may suspend, never blocks the worker.
    // `matched` is what `match` gave for this request's head.
    virtual boost::asio::awaitable<Response> handle(Request request, RouteMatch matched) = 0;
    // Both steps at once, for a request that came over no connection.
    boost::asio::awaitable<Response> handle(Request request) {
        const RouteMatch matched = match(request);
        return handle(std::move(request), matched);
    }
};

using ApplicationFactory = std::function<std::unique_ptr<Application>()>;

}  // namespace vrk::http
