// The name-resolution check and the registry-port check.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "diagnostic/check_map.hpp"
#include "diagnostic/cli_params_diagnostics.hpp"

namespace vrk::diagnostic {

// Resolves one host name the way the check does: the hosts file first, then
// the public resolvers of Google Public DNS (or those of VRK_DIAG_DNS), no
// search domains, 5 s per try, 2 tries, IPv6 asked for only when there is no
// IPv4 address. Logs the first address; true when there was one. Blocks.
bool diag_resolve_host(const std::string& host);

// "DNS-CHECK-<i>" for every host of `dns`; each look-up runs on the blocking pool.
boost::asio::awaitable<void> resolve_hosts(const YamlConfig& config, CheckMap& results, CheckMap& evidence);

// "REG-PORT-CHECK-<i>" for every port of `reg_ports`: whether a listening
// socket on 127.0.0.1 and the port can be opened (it is closed at once).
void resolve_reg_ports(const YamlConfig& config, CheckMap& results, CheckMap& evidence);

}  // namespace vrk::diagnostic
