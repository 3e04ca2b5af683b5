/*
 * Looks up and replaces headers, splits the request target and picks the host out of the headers.
 * Header lookups scan the list in order and ignore case, so the first match wins. The host lookup
 * builds on them, and the two text checks stand alone, judging a value byte by byte.
 */
#include "http/message.hpp"

#include <unistd.h>

#include "core/ascii.hpp"

#include <algorithm>

namespace vrk::http {

bool header_name_equals(std::string_view a, std::string_view b) { return ascii::iequals(a, b); }

// The view points into `items`: a later `add` or `set` can leave it dangling.
std::optional<std::string_view> Headers::first(std::string_view name) const {
    for (const auto& h : items)
        if (header_name_equals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
    // All old values go before the new one is appended, so it ends up last in the list.
    std::erase_if(items, [&](const Header& h) { return header_name_equals(h.name, name); });
    items.push_back({std::string(name), std::move(value)});
}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

Response file_response(int fd, std::uint64_t length) {
    Response response;
    response.file = std::make_shared<FileBody>(fd, length);
    return response;
}

std::string_view Request::path() const {
    std::string_view t = target;
    // With no "?", `find` gives npos and `substr` keeps the whole target.
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = target;
    const auto q = t.find('?');
    // Only the first "?" splits: "/a?b=1?c" gives "b=1?c".
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool is_visible_header_text(std::string_view value) {
    // Empty text passes, as no byte fails the test.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c <= 0x7E;
    });
}

std::string request_host(const Request& request) {
    if (auto forwarded = request.headers.first("forwarded")) {
        const std::string_view f = *forwarded;
        for (std::size_t pos = 0; pos < f.size();) {
            auto end = f.find_first_of(";,", pos);
            if (end == std::string_view::npos) end = f.size();
            std::string_view part = f.substr(pos, end - pos);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            // An empty "host=" is skipped and the scan goes on; "for=a; host=b" gives "b".
            if (part.size() > 5 && ascii::iequals(part.substr(0, 5), "host=")) {
                std::string_view value = part.substr(5);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
            pos = end + 1;
        }
    }
    if (auto host = request.headers.first("x-forwarded-host")) return std::string(*host);
    if (auto host = request.headers.first("host")) return std::string(*host);
    return {};
}

}  // namespace vrk::http
