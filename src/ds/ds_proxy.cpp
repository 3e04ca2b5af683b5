/*
 * Decides from environment variables whether an address is reached through a proxy, and which one.
 * check_proxy picks the proxy variable by the address's scheme, then lets bypassed walk the
 * exception list, where read_entry normalises each entry and matches compares it with the host and
 * port. The value found is still raw: proxy_url turns it into a usable http or https URL, and
 * proxy_url_for_log into a form for log lines.
 */
#include "ds/ds_proxy.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace vrk::ds {

namespace {

// A variable set to the empty string counts as unset, so the lookup goes on to the next name.
std::optional<std::string> non_empty(const EnvReader& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::uint16_t effective_port(const url::Url& u) {
    if (u.port) return *u.port;
    return (u.scheme == "https" || u.scheme == "wss") ? 443 : 80;
}

bool is_ip_host(std::string_view host) {
    if (!host.empty() && host.front() == '[') return true;
    // The parser writes every IPv4 form as dotted decimal, and a domain never
    // ends in a number, so digits and dots alone are an IPv4 address.
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// One "no_proxy" entry split into host and port.
struct Exception {
    std::string host;
    std::optional<std::uint16_t> port;
};

// Splits and normalises an entry: "[::1]:8080" gives host "[::1]" and port 8080, "::1" gives
// "[::1]" without a port, ".Example.com:443" gives "example.com" and 443. The entry must not be
// empty, which bypassed ensures. A malformed entry gives nothing and so exempts no host.
std::optional<Exception> read_entry(std::string_view entry) {
    Exception out;
    std::string_view host = entry;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty()) {
            if (port.front() != ':') return std::nullopt;
            port.remove_prefix(1);
        }
    } else if (host.find(':') != host.rfind(':')) {
        // An IPv6 address without brackets: no port.
        out.host = "[" + std::string(host) + "]";
        // out.host is already complete; an empty `host` skips the dot trimming below.
        host = {};
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (!port.empty()) {
        // At most five digits, so strtoul cannot overflow before the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const unsigned long value = std::strtoul(std::string(port).c_str(), nullptr, 10);
        if (value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }
    if (!host.empty()) {
        while (!host.empty() && host.front() == '.') host.remove_prefix(1);
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        if (host.empty()) return std::nullopt;
        out.host = std::string(host);
    }
    if (out.host.empty()) return std::nullopt;
    // IP literals in their serialised form (IPv6 compressed, IPv4 dotted), so
    // that equal addresses compare equal; domains in lower case.
    std::string error;
    if (auto parsed = url::parse_host(out.host, error); parsed && is_ip_host(*parsed)) {
        out.host = *parsed;
    } else {
        out.host = ascii::to_lower(out.host);
    }
    return out;
}

// An entry without a port matches on every port. Entry "example.com" covers "example.com" and
// "api.example.com" but not "badexample.com", since the character before the suffix must be a dot.
bool matches(const Exception& entry, const url::Url& u) {
    if (entry.port && *entry.port != effective_port(u)) return false;
    if (u.host == entry.host) return true;
    // IP addresses match only as a whole, never by suffix.
    if (is_ip_host(u.host) || is_ip_host(entry.host)) return false;
    std::string_view host = u.host;
    // A fully qualified host may end in a dot, while read_entry has trimmed the dots of the entry.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host == entry.host) return true;
    return host.size() > entry.host.size() && host.ends_with(entry.host) &&
           host[host.size() - entry.host.size() - 1] == '.';
}

bool bypassed(const url::Url& u, std::string_view list) {
    std::size_t at = 0;
    while (at < list.size()) {
        const auto end = list.find_first_of(", \t\r\n", at);
        const std::string_view entry = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? list.size() : end + 1;
        // Two separators in a row, as in "a, b", leave an empty piece between them.
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (const auto parsed = read_entry(entry); parsed && matches(*parsed, u)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> check_proxy(std::string_view address, const EnvReader& env) {
    log::Span span(kDsProxyTarget, "check_proxy");
    const auto parsed = url::parse(address);
    if (!parsed.url) {
        log::event(kDsProxyTarget, log::Level::Error, fmt::format("Parse DS url for proxy error: {}", parsed.error));
        return std::nullopt;
    }
    const url::Url& u = *parsed.url;

    std::optional<std::string> proxy;
    if (u.scheme == "https" || u.scheme == "wss") {
        proxy = non_empty(env, "https_proxy");
        if (!proxy) proxy = non_empty(env, "HTTPS_PROXY");
    } else {
        // Only the lower-case name is read here: under CGI, HTTP_PROXY can hold a request's Proxy
        // header.
        proxy = non_empty(env, "http_proxy");
    }
    if (!proxy) proxy = non_empty(env, "all_proxy");
    if (!proxy) proxy = non_empty(env, "ALL_PROXY");
    if (!proxy) return std::nullopt;

    // Read without non_empty: a "no_proxy" that is set but empty hides NO_PROXY and exempts
    // nothing.
    auto no_proxy = env("no_proxy");
    if (!no_proxy) no_proxy = env("NO_PROXY");
    if (no_proxy && bypassed(u, *no_proxy)) return std::nullopt;
    return proxy;
}

std::optional<std::string> proxy_url(std::string_view address) {
    std::string text(address);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    const auto parsed = url::parse(text);
    if (!parsed.url || (parsed.url->scheme != "http" && parsed.url->scheme != "https")) return std::nullopt;
    return text;
}

// The origin holds only scheme, host and port, which keeps credentials in the address out of the
// log. An address that cannot be parsed is replaced by a fixed text for the same reason.
std::string proxy_url_for_log(std::string_view proxy) {
    const auto parsed = url::parse(proxy);
    if (!parsed.url) return "<unreadable proxy address>";
    return url::origin(*parsed.url);
}

}  // namespace vrk::ds
