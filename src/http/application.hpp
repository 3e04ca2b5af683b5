// The boundary between the HTTP server and what answers requests: the server
// builds one Application per worker thread through the factory and hands it
// every request of the connections that worker serves.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vrk::http {

class Application {
public:
    virtual ~Application() = default;
    // Runs on the worker's own thread; may suspend, never blocks the worker.
    virtual boost::asio::awaitable<Response> handle(Request request) = 0;
    // Asked with the request's head before any byte of its body is read:
    // whether its handler reads the body itself through `body_source`, with
    // no size limit. Otherwise the server reads the body whole first.
    virtual bool streams_body(const Request& /*head*/) const { return false; }
};

using ApplicationFactory = std::function<std::unique_ptr<Application>()>;

}  // namespace vrk::http
