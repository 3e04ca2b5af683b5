// A streamed request body that reads straight into the caller's buffer: the
// server's streamed bodies are such sources (`Request::body_source` points to
// one), so a handler that moves a large body on keeps its own blocks and the
// bytes pass from the connection to it without a copy where the framing
// allows.
//
//     if (auto* blocks = dynamic_cast<vrk::http::BlockBodySource*>(request.body_source)) {
//         const BodyRead got = co_await blocks->read_into(block);  // got.data: a view of `block`
//     }
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vrk::http {

class BlockBodySource : public BodySource {
public:
    // Reads into `into` (not empty) as many bytes as have come, waiting only
    // for the first: until it is full, the body ends or nothing more is here.
    // Gives them as a view of `into`; a fault after some bytes comes with the
    // next read. Reads and read_intos may be mixed.
    virtual boost::asio::awaitable<BodyRead> read_into(std::span<char> into) = 0;
};

}  // namespace vrk::http
