// Inside the HTTP server only: what a TlsContext holds.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "http/tls_context.hpp"

namespace vrk::http {

struct TlsContext::Impl {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
    bool key_loaded = false;
    bool certificate_loaded = false;
};

}  // namespace vrk::http
