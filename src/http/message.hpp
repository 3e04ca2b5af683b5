// The request and response that handlers see: plain values, no socket and no
// HTTP library behind them, so handlers are testable on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Request {
    std::string method;
    std::string target;  // raw request target: path and query, as sent
    Headers headers;
    std::string body;
    // The body was larger than the server's limit: `body` holds none of it.
    // Routes that read a body refuse such a request; others ignore it.
    bool body_too_large = false;

    std::string_view path() const;
    // The text after the first "?", empty when there is none.
    std::string_view query() const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// The host the request names: a Forwarded "host=" (first one), else
// X-Forwarded-Host, else Host; empty when none.
std::string request_host(const Request& request);

// A header value that is only visible ASCII, blanks and tabs; the bytes a
// header value may hold as text.
bool is_visible_header_text(std::string_view value);

}  // namespace vrk::http
