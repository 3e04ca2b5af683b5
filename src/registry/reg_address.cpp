/*
 * Checks the host and port texts of a registration and builds call URLs from them with Boost.URL.
 * instance_host alone decides what an address is: is_instance_address asks whether it answered,
 * and instance_url starts from its result, so the check and the call cannot disagree.
 */
#include "registry/reg_address.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>

namespace vrk::registry {

namespace {

namespace urls = boost::urls;

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool host_name(std::string_view text) {
    // One trailing dot goes first: "host." is checked as "host", while "host.." still leaves an
    // empty label and fails.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    while (true) {
        const auto dot = text.find('.');
        // Without a further dot substr takes the whole rest, so the last label is checked too
        // before the loop returns.
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!letter_or_digit(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

bool ipv6_literal(std::string_view text) { return static_cast<bool>(urls::parse_ipv6_address(text)); }

}  // namespace

bool is_instance_address(std::string_view text) { return instance_host(text).has_value(); }

std::optional<std::string> instance_host(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        if (ipv6_literal(inner)) return std::string(inner);
        return std::nullopt;
    }
    if (urls::parse_ipv4_address(text) || ipv6_literal(text) || host_name(text)) return std::string(text);
    return std::nullopt;
}

std::optional<std::uint16_t> instance_port(std::string_view text) {
    // At most five digits keep the value within 99999, so the sum cannot overflow before the range
    // test.
    if (text.empty() || text.size() > 5 || text.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> instance_url(bool https, const commons::AgentValue& agent, std::string_view path) {
    const auto host = instance_host(agent.api_ip);
    const auto port = instance_port(agent.api_port);
    if (!host || !port) return std::nullopt;
    urls::url url;
    url.set_scheme(https ? "https" : "http");
    // instance_host has removed any brackets, so the kind of host is found again here;
    // set_host_ipv6 writes the brackets back.
    if (const auto v4 = urls::parse_ipv4_address(*host)) {
        url.set_host_ipv4(*v4);
    } else if (const auto v6 = urls::parse_ipv6_address(*host)) {
        url.set_host_ipv6(*v6);
    } else {
        url.set_host_name(*host);
    }
    url.set_port_number(*port);
    // Split at the first question mark: "/a?b=1" gives path "/a" and query "b=1". A broken escape
    // such as "%4" in either part yields nothing.
    const auto query = path.find('?');
    auto encoded_path = urls::make_pct_string_view(path.substr(0, query));
    if (!encoded_path) return std::nullopt;
    url.set_encoded_path(*encoded_path);
    if (query != std::string_view::npos) {
        auto encoded_query = urls::make_pct_string_view(path.substr(query + 1));
        if (!encoded_query) return std::nullopt;
        url.set_encoded_query(*encoded_query);
    }
    return std::string(url.buffer());
}

}  // namespace vrk::registry
