// A blocking HTTP(S) client for tests, over libcurl: one request, one answer.
// Certificates are not verified (tests use throw-away self-signed ones).
#pragma once

#include <sys/types.h>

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

// The same, sent by a child process that runs as `uid` (and its gid): for a
// server that tells its own user's programs from other accounts'. Needs root.
HttpAnswer http_request_as(uid_t uid, const std::string& method, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = {}, bool with_body = false);

// The same two, from the source address `source` (an address of this
// machine the client socket is bound to before it connects; empty: the one
// the kernel picks). "if!<device>" binds the socket to a device instead
// (SO_BINDTODEVICE, as `curl --interface <device>` does).
HttpAnswer http_request_from(const std::string& source, const std::string& method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             const std::string& body = {}, bool with_body = false);
HttpAnswer http_request_as_from(uid_t uid, const std::string& source, const std::string& method,
                                const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::string& body = {}, bool with_body = false);

}  // namespace vrk::test
