// A small URL parser for the special schemes http, https, ws and wss, following
// the WHATWG URL Standard's basic URL parser (no base URL, no state override)
// and its host parser (IPv6, IPv4 with the legacy number forms, IDNA through
// libidn2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::url {

struct Url {
    std::string scheme;    // lower case: "http", "https", "ws" or "wss"
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // Serialised host: a domain in ASCII lower case (IDNA applied), an IPv4
    // address in dotted decimal, or an IPv6 address in brackets, compressed.
    std::string host;
    // Absent when not given or equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    std::string path;  // serialised, always starts with "/"; "." and ".." resolved
    std::optional<std::string> query;     // without "?", percent-encoded
    std::optional<std::string> fragment;  // without "#", percent-encoded
};

struct ParseOutcome {
    std::optional<Url> url;
    std::string error;  // set when url is absent
};

// Parses an absolute URL. Error texts: "relative URL without a base" (no
// scheme), "unsupported URL scheme" (a scheme other than http, https, ws, wss),
// "empty host", "invalid port number" and the host errors of parse_host.
ParseOutcome parse(std::string_view input);

// The host parser for special schemes. Answers the serialised host, or absent
// with error set to one of "empty host", "invalid international domain name",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character".
std::optional<std::string> parse_host(std::string_view input, std::string& error);

// The whole URL as text (the Standard's URL serialiser).
std::string href(const Url& url);

// The ASCII serialisation of the URL's origin: scheme "://" host [":" port].
std::string origin(const Url& url);

}  // namespace vrk::url
