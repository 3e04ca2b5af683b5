// The URL parser (special schemes) and its host parser, as CORS origins use
// them. The first byte picks URL or host; the rest is the text.
//
// Properties of a URL that parses:
// - a special scheme, a non-empty host, a path starting with "/", no default port;
// - serialising and parsing again gives the same URL (href is a fixed point);
// - its origin parses to a URL with the same origin, an empty path "/" and
//   no credentials, query or fragment.
// A host that parses serialises to itself: parsing it again gives the same text.
// A failure always carries an error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vrk;

bool same(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void check_url(std::string_view text) {
    const auto outcome = url::parse(text);
    if (!outcome.url) {
        VRK_FUZZ_CHECK(!outcome.error.empty());
        return;
    }
    const url::Url& u = *outcome.url;
    VRK_FUZZ_CHECK(u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" || u.scheme == "wss");
    VRK_FUZZ_CHECK(!u.host.empty());
    VRK_FUZZ_CHECK(!u.path.empty() && u.path.front() == '/');
    if (u.port) {
        const bool secure = u.scheme == "https" || u.scheme == "wss";
        VRK_FUZZ_CHECK(*u.port != (secure ? 443 : 80));
    }

    const std::string href = url::href(u);
    const auto again = url::parse(href);
    VRK_FUZZ_CHECK(again.url.has_value());
    VRK_FUZZ_CHECK(same(u, *again.url));
    VRK_FUZZ_CHECK(url::href(*again.url) == href);

    const std::string origin = url::origin(u);
    const auto from_origin = url::parse(origin);
    VRK_FUZZ_CHECK(from_origin.url.has_value());
    VRK_FUZZ_CHECK(url::origin(*from_origin.url) == origin);
    VRK_FUZZ_CHECK(from_origin.url->path == "/");
    VRK_FUZZ_CHECK(from_origin.url->username.empty() && from_origin.url->password.empty());
    VRK_FUZZ_CHECK(!from_origin.url->query && !from_origin.url->fragment);
}

void check_host(std::string_view text) {
    std::string error;
    const auto host = url::parse_host(text, error);
    if (!host) {
        VRK_FUZZ_CHECK(!error.empty());
        return;
    }
    VRK_FUZZ_CHECK(!host->empty());
    std::string error_again;
    const auto again = url::parse_host(*host, error_again);
    VRK_FUZZ_CHECK(again.has_value());
    VRK_FUZZ_CHECK(*again == *host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    if (data[0] & 1) {
        check_host(text);
    } else {
        check_url(text);
    }
    return 0;
}
