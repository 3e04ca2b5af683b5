// The default response headers that the application adds to every answer of
// its inner layers (router, handlers, JWT check).
#pragma once

#include "http/message.hpp"

namespace vrk::http {

// Adds, in a fixed order, each default header the answer does not carry yet:
// "strict-transport-security" (HTTPS only), "content-security-policy",
// "referrer-policy", "pragma", "cache-control", "expires". A header the
// answer already has keeps its value.
void add_default_headers(Response& response, bool https);

}  // namespace vrk::http
