// The request and response that handlers see: plain values, no socket and no
// HTTP library behind them, so handlers are testable on their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vrk::http {

struct Header {
    std::string name;
    std::string value;
};

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

struct Headers {
    std::vector<Header> items;

    // The first value of the header, when present.
    std::optional<std::string_view> first(std::string_view name) const;
    bool has(std::string_view name) const { return first(name).has_value(); }
    // Appends one more value.
    void add(std::string name, std::string value) {
        items.push_back({std::move(name), std::move(value)});
    }
    // Replaces every value of the header by one.
    void set(std::string_view name, std::string value);
};

// What one read of a streamed request body gives.
enum class BodyStatus {
    piece,    // `data` holds the next decoded bytes (never empty)
    end,      // the body is complete
    framing,  // the body breaks its framing (a bad chunk, say)
    timeout,  // the client sent nothing for too long
    gone,     // the connection ended or failed before the body did
};

struct BodyRead {
    BodyStatus status = BodyStatus::end;
    // Valid until the next read.
    std::string_view data{};
};

// A request body read piece by piece as it arrives (Content-Length or chunked
// framing decoded). After the end or an error every read gives the same
// again. A body the handler leaves unread closes the connection after the
// answer.
struct PeerAccount;

class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<BodyRead> read() = 0;
};

struct Request {
    std::string method;
    std::string target;  // raw request target: path and query, as sent
    Headers headers;
    std::string body;
    // The body was larger than the server's limit: `body` holds none of it.
    // Routes that read a body refuse such a request; others ignore it.
    bool body_too_large = false;
    // Set for a route that streams its body (see `Application::match`):
    // `body` is then empty and the body is read from here, while the request
    // lasts.
    BodySource* body_source = nullptr;
    // Who the connection comes from, as the server looked it up when it
    // accepted it (`http/peer_connections.hpp`); valid while the request
    // lasts. Null for a request that came over no connection.
    const PeerAccount* peer = nullptr;

    std::string_view path() const;
    // The text after the first "?", empty when there is none.
    std::string_view query() const;
};

// An answer body sent from an open file: `length` bytes from its current
// offset. The descriptor is closed when the last copy goes, whatever the
// answer's fate.
class FileBody {
public:
    FileBody(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    int fd() const { return fd_; }
    std::uint64_t length() const { return length_; }

private:
    int fd_;
    std::uint64_t length_;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the answer's body is this file instead of `body`. A file that
    // cannot be read whole once the head is out closes the connection.
    std::shared_ptr<FileBody> file{};
    // When set (and `file` is not), the answer's body is these bytes instead of
    // `body`: an answer kept once and sent to many clients, each without a copy.
    std::shared_ptr<const std::string> shared_body{};
};

// A response whose body is `length` bytes of the open file `fd` (taken over).
Response file_response(int fd, std::uint64_t length);

// The host the request names: a Forwarded "host=" (first one), else
// X-Forwarded-Host, else Host; empty when none.
std::string request_host(const Request& request);

// A header value that is only visible ASCII, blanks and tabs; the bytes a
// header value may hold as text.
bool is_visible_header_text(std::string_view value);

// A header value that is only visible ASCII and blanks: no tab, no control
// byte. An Origin, a bearer header or a PACE secret must be such text; a URL
// parser drops tabs, so "https://local<TAB>host" would otherwise stand for
// "https://localhost" and be echoed as it came.
bool is_visible_ascii(std::string_view value);

}  // namespace vrk::http
