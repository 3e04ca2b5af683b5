// The proxy lookup of DS requests: which variable names the proxy, and which
// hosts the no_proxy list sends direct.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "ds/ds_proxy.hpp"

namespace vrk::ds {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader reader_of(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

struct Case {
    const char* name;
    std::string url;
    Env env;
    std::optional<std::string> proxy;
};

const std::string kDs = "https://ds.example.org:8443/v3_5";
const std::string kP = "http://proxy:3128";

TEST(CheckProxyTest, VariablesAndBypassList) {
    const Case cases[] = {
        {"nothing set", kDs, {}, std::nullopt},
        {"https_proxy", kDs, {{"https_proxy", kP}}, kP},
        {"HTTPS_PROXY", kDs, {{"HTTPS_PROXY", kP}}, kP},
        {"lower case first", kDs, {{"https_proxy", kP}, {"HTTPS_PROXY", "http://other:1"}}, kP},
        {"all_proxy as fallback", kDs, {{"all_proxy", kP}}, kP},
        {"ALL_PROXY as fallback", kDs, {{"ALL_PROXY", kP}}, kP},
        {"https before all", kDs, {{"all_proxy", "http://other:1"}, {"HTTPS_PROXY", kP}}, kP},
        {"empty https_proxy is unset", kDs, {{"https_proxy", ""}, {"all_proxy", kP}}, kP},
        {"http_proxy ignored for https", kDs, {{"http_proxy", kP}}, std::nullopt},
        {"address without scheme as given", kDs, {{"https_proxy", "127.0.0.1:3128"}}, "127.0.0.1:3128"},
        {"no_proxy star", kDs, {{"https_proxy", kP}, {"no_proxy", "*"}}, std::nullopt},
        {"no_proxy exact host", kDs, {{"https_proxy", kP}, {"no_proxy", "ds.example.org"}}, std::nullopt},
        {"no_proxy suffix", kDs, {{"https_proxy", kP}, {"no_proxy", "example.org"}}, std::nullopt},
        {"no_proxy dotted suffix", kDs, {{"https_proxy", kP}, {"no_proxy", ".example.org"}}, std::nullopt},
        {"no_proxy upper case entry", kDs, {{"https_proxy", kP}, {"no_proxy", "DS.Example.ORG"}}, std::nullopt},
        {"no_proxy partial label", kDs, {{"https_proxy", kP}, {"no_proxy", "ample.org"}}, kP},
        {"no_proxy other domain", kDs, {{"https_proxy", kP}, {"no_proxy", "example.com,localhost"}}, kP},
        {"no_proxy list with spaces", kDs, {{"https_proxy", kP}, {"no_proxy", "localhost, example.org"}}, std::nullopt},
        {"no_proxy matching port", kDs, {{"https_proxy", kP}, {"no_proxy", "example.org:8443"}}, std::nullopt},
        {"no_proxy other port", kDs, {{"https_proxy", kP}, {"no_proxy", "example.org:443"}}, kP},
        {"no_proxy default port", "https://ds.example.org/v3_5", {{"https_proxy", kP}, {"no_proxy", "ds.example.org:443"}},
         std::nullopt},
        {"NO_PROXY read when no_proxy unset", kDs, {{"https_proxy", kP}, {"NO_PROXY", "example.org"}}, std::nullopt},
        {"no_proxy before NO_PROXY", kDs, {{"https_proxy", kP}, {"no_proxy", "x.test"}, {"NO_PROXY", "example.org"}}, kP},
        {"IPv4 exact", "https://127.0.0.1:9000/v3_5", {{"https_proxy", kP}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt},
        {"IPv4 not by suffix", "https://127.0.0.1:9000/v3_5", {{"https_proxy", kP}, {"NO_PROXY", "0.0.1"}}, kP},
        {"IPv4 other address", "https://127.0.0.1:9000/v3_5", {{"https_proxy", kP}, {"NO_PROXY", "127.0.0.2"}}, kP},
        {"IPv4 with port", "https://127.0.0.1:9000/v3_5", {{"https_proxy", kP}, {"NO_PROXY", "127.0.0.1:9000"}},
         std::nullopt},
        {"IPv6 bracketed", "https://[::1]:9000/v3_5", {{"https_proxy", kP}, {"no_proxy", "[::1]"}}, std::nullopt},
        {"IPv6 bare long form", "https://[::1]:9000/v3_5", {{"https_proxy", kP}, {"no_proxy", "0:0:0:0:0:0:0:1"}},
         std::nullopt},
        {"IPv6 with port", "https://[::1]:9000/v3_5", {{"https_proxy", kP}, {"no_proxy", "[::1]:9001"}}, kP},
        {"unparsable DS address goes direct", "not a url", {{"https_proxy", kP}}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_proxy(c.url, reader_of(c.env)), c.proxy) << c.name;
    }
}

TEST(CheckProxyTest, ProxyAddressForLibcurl) {
    const struct {
        std::string address;
        std::optional<std::string> url;
    } cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"https://proxy:3128", "https://proxy:3128"},
        {"proxy.example.org:8080", "http://proxy.example.org:8080"},
        {"socks5://proxy:1080", std::nullopt},
        {"http://:3128", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_url(c.address), c.url) << c.address;
}

TEST(CheckProxyTest, LoggedProxyAddressCarriesNoCredentials) {
    EXPECT_EQ(proxy_url_for_log("http://user:secret@proxy:3128"), "http://proxy:3128");
    EXPECT_EQ(proxy_url_for_log("http://127.0.0.1:3128/"), "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace vrk::ds
