// The addresses a registration gives for its instance ("api_ip") and its
// card-access service ("sandbox_ip"), and the URL of a call to an instance.
//
// An address is an IP literal (IPv4 in dotted decimal; IPv6 bare or in
// brackets, without a zone) or a host name: labels of letters, digits and
// hyphens, 1 to 63 bytes, neither beginning nor ending with a hyphen,
// separated by single dots (one trailing dot allowed), at most 253 bytes in
// all. Nothing else: no port, path, query, user part, white space or
// percent-escape, so no text reads as more than a host once it stands in a
// URL. A call's URL is built from its parts, never pasted from the stored
// texts.
//
//     if (!is_instance_address(request.api_ip)) ... refused like an unreadable ping
//     const auto url = instance_url(true, agent, "/clipboard");   // nothing: never called
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/agent.hpp"

namespace vrk::registry {

// Whether `text` is an address by the rule above.
bool is_instance_address(std::string_view text);

// The host of an address as a URL and a resolver take it: an IPv6 literal
// without its brackets, anything else as given. Nothing when `text` is no
// address.
std::optional<std::string> instance_host(std::string_view text);

// A registration's port: decimal digits only, 1 to 65535, no leading zero.
std::optional<std::uint16_t> instance_port(std::string_view text);

// "<scheme>://<host>:<port><path>" for `agent`'s API address and port,
// scheme "https" or "http", built by the URL library from the parts; `path`
// is taken as already encoded. Nothing when the address or port is not one.
std::optional<std::string> instance_url(bool https, const commons::AgentValue& agent, std::string_view path);

}  // namespace vrk::registry
