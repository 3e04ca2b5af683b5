/*
 * Decides whether a Host header value names this machine. The constructor reduces the accepted
 * names to one normal form without duplicates; allows() splits the value into name and port,
 * checks the port, then tries the name as an address and at last as a listed name. Nothing changes
 * after construction, so allows() depends only on its arguments and that list.
 */
#include "http/host_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "core/ascii.hpp"

namespace vrk::http {

namespace {

// A name compared as DNS compares it: case aside, one final dot aside.
std::string normal_name(std::string_view name) {
    // Stored names and the name from a request both pass through here, which is why a plain == is
    // enough to compare them.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return ascii::to_lower(name);
}

std::string machine_host_name() {
    // The last byte is withheld from gethostname and stays zero, so a truncated name is still
    // terminated. A failure gives an empty name, which the constructor drops.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

// The address of an IP literal (IPv6 without brackets), or nothing.
std::optional<boost::asio::ip::address> address_of(std::string_view text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

bool is_loopback(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

}  // namespace

HostCheck::HostCheck(std::vector<std::string> names, unsigned short port) : port_(port) {
    names.push_back("localhost");
    names.push_back(machine_host_name());
    for (const auto& name : names) {
        std::string normal = normal_name(name);
        // A bracketed IPv6 listen host is kept without its brackets.
        if (normal.size() >= 2 && normal.front() == '[' && normal.back() == ']')
            normal = normal.substr(1, normal.size() - 2);
        if (!normal.empty() && std::find(names_.begin(), names_.end(), normal) == names_.end())
            names_.push_back(std::move(normal));
    }
}

bool HostCheck::allows(std::string_view host, std::string_view local_address) const {
    // host = IP-literal / IPv4address / reg-name, then an optional ":" port.
    std::string_view name;
    std::string_view port;
    bool literal_v6 = false;
    if (!host.empty() && host.front() == '[') {
        // "[::1]:8080" has its bracket at 4: the name is "::1", the rest ":8080", the port "8080".
        // After the bracket only nothing or a colon with a port may follow.
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        literal_v6 = true;
        if (port.empty() && !rest.empty()) return false;
    } else {
        // Splitting at the first colon leaves an unbracketed "::1" with an empty name, which is
        // refused below.
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (name.empty()) return false;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be digits, so "80x" fails. The value is compared as unsigned, so
        // 65616 does not wrap round to port 80.
        if (ec != std::errc() || end != port.data() + port.size() || value != port_) return false;
    }

    if (const auto address = address_of(name)) {
        if (address->is_v6() != literal_v6) return false;  // "::1" without brackets is no Host
        if (is_loopback(*address)) return true;
        if (const auto local = address_of(local_address); local && *local == *address) return true;
    } else if (literal_v6) {
        return false;
    }
    // An address that is neither loopback nor the local one still gets here, so a listen address
    // given by number is found as text among the names.
    const std::string normal = normal_name(name);
    return std::find(names_.begin(), names_.end(), normal) != names_.end();
}

}  // namespace vrk::http
