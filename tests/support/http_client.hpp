// A blocking HTTP(S) client for tests, over libcurl: one request, one answer.
// Certificates are not verified (tests use throw-away self-signed ones).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace vrk::test {

struct HttpAnswer {
    long status = 0;
    http::Headers headers;  // names as the server wrote them
    std::string body;
};

// Sends one request and waits for the whole answer; throws when no answer came.
HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {}, bool with_body = false);

}  // namespace vrk::test
