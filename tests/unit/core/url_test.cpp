/*
 * Checks a URL parser against tables of inputs: accepted URLs with their serialised form and host,
 * refused ones with their exact error text, and bare hosts given straight to parse_host. Each
 * table is a struct of expected values, a parameterised fixture, one test body and an
 * instantiation, so a new case is one more row. parse returns an outcome with an optional url and
 * an error string, and the bodies test the first before they use it. Three plain tests then read
 * the separate fields of a URL, which the tables see just through href and host.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/case_names.hpp"

namespace {

using namespace std::string_literals;
using vrk::url::parse;
using vrk::url::parse_host;

struct Good {
    // Characters outside ASCII are written as \x byte escapes. Some literals are cut in two, as in
    // "b\xC3\xBC" "cher.de", because a hex escape takes every hex digit that follows and would
    // swallow the "c".
    std::string input;
    std::string href;  // the whole serialised URL
    std::string host;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Good.
// Failure messages then show the input and not a dump of the struct's bytes.
void PrintTo(const Good& c, std::ostream* os) { *os << vrk::test::quoted(c.input); }

class WhatwgUrlParses : public ::testing::TestWithParam<Good> {};

TEST_P(WhatwgUrlParses, SerialisesAsTheStandardDoes) {
    const Good& c = GetParam();
    const auto outcome = parse(c.input);
    // ASSERT and not EXPECT: it leaves the test when there is no URL, and the lines below
    // dereference the optional.
    ASSERT_TRUE(outcome.url.has_value()) << outcome.error;
    EXPECT_EQ(vrk::url::href(*outcome.url), c.href);
    EXPECT_EQ(outcome.url->host, c.host);
    // URL and error text exclude each other: an accepted input must leave the error empty.
    EXPECT_TRUE(outcome.error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    WhatwgUrl, WhatwgUrlParses,
    ::testing::Values(
        // Hosts as an origin list writes them.
        Good{"https://localhost", "https://localhost/", "localhost"},
        Good{"https://localhost:8080", "https://localhost:8080/", "localhost"},
        Good{"https://EXAMPLE.com:443/x/../y", "https://example.com/y", "example.com"},
        Good{"https://app.example.com/some/path", "https://app.example.com/some/path", "app.example.com"},
        // Schemes, slashes and the default ports.
        Good{"http://x", "http://x/", "x"},
        Good{"HTTP://x:80", "http://x/", "x"},
        Good{"http://x:0080", "http://x/", "x"},
        Good{"http://x:", "http://x/", "x"},
        Good{"https://x:80", "https://x:80/", "x"},
        Good{"http://x:443", "http://x:443/", "x"},
        Good{"http://x:0", "http://x:0/", "x"},
        Good{"http://x:65535", "http://x:65535/", "x"},
        Good{"ws://x:80/chat", "ws://x/chat", "x"},
        Good{"wss://x:443", "wss://x/", "x"},
        Good{"http:x", "http://x/", "x"},
        Good{"http:\\\\x\\a\\b", "http://x/a/b", "x"},
        Good{"http:///\\//x/a", "http://x/a", "x"},
        // Leading and trailing C0 controls and spaces; tabs and newlines anywhere.
        Good{" \t\x01https://x\n/a\tb\r \x1F", "https://x/ab", "x"},
        Good{"ht\ntp://lo\tcal\rhost", "http://localhost/", "localhost"},
        // Credentials: split at the last "@", the first ":" separates the password.
        Good{"https://user:pw@host", "https://user:pw@host/", "host"},
        Good{"https://a@b@c", "https://a%40b@c/", "c"},
        Good{"https://us er:p:w@h", "https://us%20er:p%3Aw@h/", "h"},
        Good{"https://user:@h", "https://user@h/", "h"},
        Good{"https://:pw@h", "https://:pw@h/", "h"},
        Good{"https://@h", "https://h/", "h"},
        // Paths.
        Good{"http://h/a/./b/../c", "http://h/a/c", "h"},
        Good{"http://h/a/..", "http://h/", "h"},
        Good{"http://h/..", "http://h/", "h"},
        Good{"http://h/a/.", "http://h/a/", "h"},
        Good{"http://h/foo/%2e", "http://h/foo/", "h"},
        Good{"http://h/foo/%2e%2", "http://h/foo/%2e%2", "h"},
        Good{"http://h/foo/%2e./%2E%2e/.%2e/%2e.bar", "http://h/%2e.bar", "h"},
        Good{"http://h////../..", "http://h//", "h"},
        Good{"http://h/foo/bar//../..", "http://h/foo/", "h"},
        Good{"http://h/foo/bar//..", "http://h/foo/bar/", "h"},
        Good{"http://h/a b/\"<>`{}^|'", "http://h/a%20b/%22%3C%3E%60%7B%7D^|'", "h"},
        Good{"http://h/\xC3\xBC", "http://h/%C3%BC", "h"},
        Good{"http://h/%zz%41", "http://h/%zz%41", "h"},
        Good{"http://h/\xFF", "http://h/%EF%BF%BD", "h"},
        // Query and fragment.
        Good{"http://h?x#y", "http://h/?x#y", "h"},
        Good{"http://h/p?a b'\"<>`#f g`\"'#", "http://h/p?a%20b%27%22%3C%3E`#f%20g%60%22'#", "h"},
        Good{"http://h/a/..?q", "http://h/?q", "h"},
        Good{"http://h/a/.#f", "http://h/a/#f", "h"},
        Good{"http://h?", "http://h/?", "h"},
        Good{"http://h#", "http://h/#", "h"},
        Good{"http://h/p?\xC3\xA9#\xC3\xA9", "http://h/p?%C3%A9#%C3%A9", "h"},
        // Domains.
        Good{"https://ExAmPlE.CoM.", "https://example.com./", "example.com."},
        Good{"https://host%2Ecom", "https://host.com/", "host.com"},
        Good{"https://%68%6F%73%74", "https://host/", "host"},
        Good{"https://a_b.-c-.d--e", "https://a_b.-c-.d--e/", "a_b.-c-.d--e"},
        Good{"https://a..b", "https://a..b/", "a..b"},
        Good{"https://foo.1a", "https://foo.1a/", "foo.1a"},
        Good{"https://a.0x1g", "https://a.0x1g/", "a.0x1g"},
        // International domain names.
        Good{"https://b\xC3\xBC" "cher.de", "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        Good{"https://B\xC3\x9C" "CHER.DE", "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        Good{"https://b%C3%BCcher.de", "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        Good{"https://XN--BCHER-KVA.de", "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        Good{"https://fa\xC3\x9F.de", "https://xn--fa-hia.de/", "xn--fa-hia.de"},
        Good{"https://a\xE3\x80\x82" "b", "https://a.b/", "a.b"},
        Good{"https://\xC3\xBC\xEF\xBC\x8E" "com", "https://xn--tda.com/", "xn--tda.com"},
        Good{"https://\xEF\xBC\xA1.\xC3\xBC", "https://a.xn--tda/", "a.xn--tda"},
        Good{"https://a--b.\xC3\xBC", "https://a--b.xn--tda/", "a--b.xn--tda"},
        // IPv4, with the legacy number forms.
        Good{"http://0x7f.1", "http://127.0.0.1/", "127.0.0.1"},
        Good{"http://1.2.3.4", "http://1.2.3.4/", "1.2.3.4"},
        Good{"http://1.2.3.4.", "http://1.2.3.4/", "1.2.3.4"},
        Good{"http://0300.0250.0.01", "http://192.168.0.1/", "192.168.0.1"},
        Good{"http://192.168.257", "http://192.168.1.1/", "192.168.1.1"},
        Good{"http://4294967295", "http://255.255.255.255/", "255.255.255.255"},
        Good{"http://0xFFFFFFFF", "http://255.255.255.255/", "255.255.255.255"},
        Good{"http://0x", "http://0.0.0.0/", "0.0.0.0"},
        Good{"http://00", "http://0.0.0.0/", "0.0.0.0"},
        Good{"http://1.0x", "http://1.0.0.0/", "1.0.0.0"},
        Good{"http://%31%2e%32%2e%33%2e%34", "http://1.2.3.4/", "1.2.3.4"},
        Good{"http://\xEF\xBC\x91\xEF\xBC\x8E" "2.3.4", "http://1.2.3.4/", "1.2.3.4"},
        // IPv6, compressed on output.
        Good{"http://[::1]", "http://[::1]/", "[::1]"},
        Good{"http://[::1]:8080/a", "http://[::1]:8080/a", "[::1]"},
        Good{"http://[0:0::1]", "http://[::1]/", "[::1]"},
        Good{"http://[1:0::]", "http://[1::]/", "[1::]"},
        Good{"http://[::]", "http://[::]/", "[::]"},
        Good{"http://[0:0:0:0:0:0:0:0]", "http://[::]/", "[::]"},
        Good{"http://[1:2:3:4:5:6:7:0]", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
        Good{"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
        Good{"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
        Good{"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        Good{"http://[1:0:0:0:2:0:0:0]", "http://[1::2:0:0:0]/", "[1::2:0:0:0]"},
        Good{"http://[::127.0.0.1]", "http://[::7f00:1]/", "[::7f00:1]"},
        Good{"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/", "[::d01:4403]"},
        Good{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
        Good{"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/", "[1:2:3:4:5:6:102:304]"},
        Good{"http://[0001:00AB::]", "http://[1:ab::]/", "[1:ab::]"}),
    [](const ::testing::TestParamInfo<Good>& info) { return vrk::test::case_name(info.index, {info.param.input}); });

struct Bad {
    std::string input;
    // Compared in full, so a reworded message in the parser has to be changed here too. Different
    // faults can share a text: a port that is too large and one that is not a number are both
    // "invalid port number".
    std::string error;
};

void PrintTo(const Bad& c, std::ostream* os) { *os << vrk::test::quoted(c.input); }

class WhatwgUrlRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(WhatwgUrlRefuses, WithTheErrorText) {
    const Bad& c = GetParam();
    const auto outcome = parse(c.input);
    // The streamed message is evaluated just when the check fails, which is when a URL exists, so
    // the dereference does not touch an empty optional.
    EXPECT_FALSE(outcome.url.has_value()) << vrk::url::href(*outcome.url);
    EXPECT_EQ(outcome.error, c.error);
}

// Why some rows get their text: "localhost:8080" has "localhost" read as its scheme, so it is
// unsupported and not relative. "a%25b" is decoded once to "a%b", and the "%" left over is
// forbidden. "foo.09" ends in a numeric label and so counts as IPv4, where 09 is no octal number;
// "foo.1a" in the other table stays a domain. 4294967296 is 2^32, one more than four bytes hold.
// "\xC2\xAD" is a soft hyphen, which the domain mapping drops, leaving nothing.
INSTANTIATE_TEST_SUITE_P(
    WhatwgUrl, WhatwgUrlRefuses,
    ::testing::Values(
        // No scheme, or one this parser does not serve.
        Bad{"", "relative URL without a base"}, Bad{" \t ", "relative URL without a base"},
        Bad{"foo", "relative URL without a base"}, Bad{"//host", "relative URL without a base"},
        Bad{"/path", "relative URL without a base"}, Bad{"1http://x", "relative URL without a base"},
        Bad{"ht tp://x", "relative URL without a base"}, Bad{"localhost:8080", "unsupported URL scheme"},
        Bad{"mailto:x", "unsupported URL scheme"}, Bad{"file:///etc", "unsupported URL scheme"},
        // Empty hosts.
        Bad{"https://", "empty host"}, Bad{"https:///", "empty host"}, Bad{"https://?q", "empty host"},
        Bad{"https://:80", "empty host"}, Bad{"https://user@", "empty host"},
        Bad{"https://user:pw@/x", "empty host"}, Bad{"https://user@:80", "empty host"},
        Bad{"https://\xC2\xAD", "empty host"},
        // Ports.
        Bad{"https://a.b:99999", "invalid port number"}, Bad{"https://a.b:65536", "invalid port number"},
        Bad{"https://a.b:99999999999999999999999", "invalid port number"},
        Bad{"https://a.b:8x", "invalid port number"}, Bad{"https://a.b:-1", "invalid port number"},
        Bad{"https://a.b:1:2", "invalid port number"}, Bad{"https://a.b: 80", "invalid port number"},
        Bad{"https://[::1]x:80", "invalid IPv6 address"},
        // Forbidden characters in a domain (also after percent-decoding).
        Bad{"https://a<b", "invalid domain character"}, Bad{"https://a b", "invalid domain character"},
        Bad{"https://a^b", "invalid domain character"}, Bad{"https://a|b", "invalid domain character"},
        Bad{"https://a%b", "invalid domain character"}, Bad{"https://a%25b", "invalid domain character"},
        Bad{"https://a%2fb", "invalid domain character"}, Bad{"https://a%00b", "invalid domain character"},
        Bad{"https://a%7Fb", "invalid domain character"}, Bad{"https://a]b", "invalid domain character"},
        Bad{"https://\xC3\xBC%00", "invalid domain character"},
        Bad{"https://\xC3\xBC%3C.de", "invalid domain character"},
        // International domain names that do not convert.
        Bad{"https://xn--", "invalid international domain name"},
        Bad{"https://xn--a.com", "invalid international domain name"},
        Bad{"https://a.xn--tda-", "invalid international domain name"},
        Bad{"https://%ff", "invalid international domain name"},
        Bad{"https://a\xE2\x80\x8D" "b\xC3\xBC", "invalid international domain name"},
        // IPv4.
        Bad{"https://1.2.3.4.5", "invalid IPv4 address"}, Bad{"https://1.2.3.4.5.", "invalid IPv4 address"},
        Bad{"https://256.0.0.1", "invalid IPv4 address"}, Bad{"https://1.2.3.256", "invalid IPv4 address"},
        Bad{"https://192.168.0.257", "invalid IPv4 address"}, Bad{"https://4294967296", "invalid IPv4 address"},
        Bad{"https://0x100000000", "invalid IPv4 address"}, Bad{"https://09", "invalid IPv4 address"},
        Bad{"https://foo.09", "invalid IPv4 address"}, Bad{"https://foo.0x", "invalid IPv4 address"},
        Bad{"https://1..2", "invalid IPv4 address"}, Bad{"https://.1", "invalid IPv4 address"},
        Bad{"https://0x1g.1", "invalid IPv4 address"},
        Bad{"https://99999999999999999999999999999", "invalid IPv4 address"},
        // IPv6.
        Bad{"https://[1:2::3:4:5:6:7:8]", "invalid IPv6 address"},
        Bad{"https://[::1:2:3:4:5:6:7:8]", "invalid IPv6 address"},
        Bad{"https://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
        Bad{"https://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
        Bad{"https://[1::2::3]", "invalid IPv6 address"}, Bad{"https://[:1]", "invalid IPv6 address"},
        Bad{"https://[1:]", "invalid IPv6 address"}, Bad{"https://[12345::]", "invalid IPv6 address"},
        Bad{"https://[]", "invalid IPv6 address"}, Bad{"https://[", "invalid IPv6 address"},
        Bad{"https://[::1", "invalid IPv6 address"}, Bad{"https://[::1]x", "invalid IPv6 address"},
        Bad{"https://[::g]", "invalid IPv6 address"}, Bad{"https://[::1.2.3.]", "invalid IPv6 address"},
        Bad{"https://[::1.2.3]", "invalid IPv6 address"}, Bad{"https://[::1.2.3.4.5]", "invalid IPv6 address"},
        Bad{"https://[::1.2.3.04]", "invalid IPv6 address"}, Bad{"https://[::1.2.3.256]", "invalid IPv6 address"},
        Bad{"https://[::1.2.3.4x]", "invalid IPv6 address"},
        Bad{"https://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
        Bad{"https://[::.1.2.3]", "invalid IPv6 address"}, Bad{"https://[%3A%3A1]", "invalid IPv6 address"}),
    [](const ::testing::TestParamInfo<Bad>& info) { return vrk::test::case_name(info.index, {info.param.input}); });

TEST(WhatwgUrlFields, CredentialsPortPathQueryAndFragmentAreSeparated) {
    const auto outcome = parse("HTTPS://us%65r:p@ss@Host.Example:8443/a/b?c=d#e");
    ASSERT_TRUE(outcome.url.has_value()) << outcome.error;
    const auto& url = *outcome.url;
    EXPECT_EQ(url.scheme, "https");
    // %65 is an encoded "e" and stays encoded: the parser does not decode credentials.
    EXPECT_EQ(url.username, "us%65r");
    // The last "@" ends the credentials, so the one inside "p@ss" belongs to the password and is
    // stored as %40.
    EXPECT_EQ(url.password, "p%40ss");
    EXPECT_EQ(url.host, "host.example");
    // Kept because 8443 is not the default port of https; with 443 the field would be empty.
    EXPECT_EQ(url.port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url.path, "/a/b");
    EXPECT_EQ(url.query, std::optional<std::string>("c=d"));
    EXPECT_EQ(url.fragment, std::optional<std::string>("e"));
    // The origin is scheme, host and port; credentials, path, query and fragment stay out of it.
    EXPECT_EQ(vrk::url::origin(url), "https://host.example:8443");
}

TEST(WhatwgUrlFields, AbsentPartsStayAbsent) {
    const auto outcome = parse("http://x:80");
    ASSERT_TRUE(outcome.url.has_value()) << outcome.error;
    EXPECT_TRUE(outcome.url->username.empty());
    EXPECT_TRUE(outcome.url->password.empty());
    // The input does name port 80, but that is the default for http, so parsing drops it and the
    // origin below has no port either.
    EXPECT_FALSE(outcome.url->port.has_value());
    // The path is never absent here: an input without one gets "/".
    EXPECT_EQ(outcome.url->path, "/");
    EXPECT_FALSE(outcome.url->query.has_value());
    EXPECT_FALSE(outcome.url->fragment.has_value());
    EXPECT_EQ(vrk::url::origin(*outcome.url), "http://x");
}

TEST(WhatwgUrlFields, EmbeddedNulInInputIsHandledAsAByte) {
    EXPECT_EQ(parse("https://a\0b"s).error, "invalid domain character");
    const auto outcome = parse("https://h/a\0b"s);
    ASSERT_TRUE(outcome.url.has_value()) << outcome.error;
    // A zero byte is forbidden in a host, but in a path it is percent-encoded, and the "b" after
    // it must survive.
    EXPECT_EQ(outcome.url->path, "/a%00b");
}

struct HostCase {
    std::string input;
    std::string host;   // expected host, empty when an error is expected
    std::string error;  // expected error text
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << vrk::test::quoted(c.input); }

class WhatwgUrlHostParser : public ::testing::TestWithParam<HostCase> {};

// One body covers both results. The row's error text decides which branch runs, so a row that
// expects a host must leave that text empty.
TEST_P(WhatwgUrlHostParser, AnswersHostOrError) {
    const HostCase& c = GetParam();
    std::string error;
    // The reason for a refusal comes back through the reference argument; the optional tells
    // whether there is a host.
    const auto host = parse_host(c.input, error);
    if (c.error.empty()) {
        ASSERT_TRUE(host.has_value()) << error;
        EXPECT_EQ(*host, c.host);
    } else {
        EXPECT_FALSE(host.has_value()) << *host;
        EXPECT_EQ(error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhatwgUrl, WhatwgUrlHostParser,
    ::testing::Values(HostCase{"", "", "empty host"}, HostCase{"LocalHost", "localhost", ""},
                      HostCase{"[::1]", "[::1]", ""}, HostCase{"[::1", "", "invalid IPv6 address"},
                      HostCase{"0x7f.1", "127.0.0.1", ""}, HostCase{"1.2.3.4.5", "", "invalid IPv4 address"},
                      HostCase{"b\xC3\xBC" "cher.de", "xn--bcher-kva.de", ""},
                      HostCase{"a<b", "", "invalid domain character"},
                      HostCase{"a:b", "", "invalid domain character"},
                      HostCase{"xn--", "", "invalid international domain name"}),
    [](const ::testing::TestParamInfo<HostCase>& info) {
        // GoogleTest needs test names that are unique and hold just letters, digits and
        // underscores, so the raw input cannot serve as one; case_name gets the index and the
        // input to make a name.
        return vrk::test::case_name(info.index, {info.param.input});
    });

}  // namespace
