// Which proxy carries a DS request: the proxy environment of this process.
//
// For an https address the proxy is "https_proxy", then "HTTPS_PROXY", then
// "all_proxy", then "ALL_PROXY" (for http: "http_proxy", then the two
// "all_proxy"; the upper-case "HTTP_PROXY" is not read, as libcurl does not);
// an empty variable counts as unset. "no_proxy" (or "NO_PROXY" when the first
// is unset) lists, separated by commas or white space, the hosts reached
// directly: "*" for every host; a domain, with or without a leading ".",
// matching itself and every name below it; an IP address, matching only that
// address; each optionally with ":port", which then must be the request's port
// (the scheme's default when the address names none).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::ds {

inline constexpr std::string_view kDsProxyTarget = "vrk_api::ds::ds_proxy";

// Reads one environment variable; absent when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> process_env(const char* name);

// The proxy address (as the environment gives it, possibly without a scheme)
// for `url`, or nothing when the request goes direct. An address that cannot
// be parsed logs ERROR "Parse DS url for proxy error: {}" and goes direct.
std::optional<std::string> check_proxy(std::string_view url, const EnvReader& env = process_env);

// A proxy address as libcurl is given it: "http://" put in front of an address
// without a scheme. Nothing when it is no usable http or https proxy address
// (which then means a direct request).
std::optional<std::string> proxy_url(std::string_view address);

// The proxy address for the log: scheme, host and port, never a user name or
// password it may carry.
std::string proxy_url_for_log(std::string_view proxy);

}  // namespace vrk::ds
