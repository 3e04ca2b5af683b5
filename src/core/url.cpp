/*
 * Turns raw text into a normalised absolute http, https, ws or wss URL, and writes such a URL back
 * as text. parse cleans the input, then moves one index from left to right through scheme,
 * authority, path, query and fragment, and gives up with an error text at the first part that
 * fails. The host goes through parse_host, which reads either a bracketed IPv6 literal or a name
 * that is percent-decoded, mapped to ASCII and, if its last label is numeric, read as IPv4. href
 * and origin merely join the stored parts, so they rely on parse having encoded them. No mutable
 * state is shared between calls.
 */
#include "core/url.hpp"

#include "core/ascii.hpp"

#include "core/unicode.hpp"

#include <idn2.h>

#include <array>
#include <utility>
#include <vector>

namespace vrk::url {
namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kUnsupportedScheme = "unsupported URL scheme";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

// ---------------------------------------------------------------- characters

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using ascii::hex_value;
using ascii::to_lower;

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

using ascii::istarts_with;

bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Applied after decoding, so a "%" still present is refused: "%2541" decodes once to "%41", which
// fails here instead of being decoded a second time.
bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool has_forbidden_domain_byte(std::string_view text) {
    for (char c : text) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

// ---------------------------------------------------------- percent-encoding

// Each set contains the C0 control percent-encode set (C0 controls and every
// byte above 0x7E, which covers all bytes of non-ASCII UTF-8 sequences).
enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so text that is already escaped passes unchanged: "%20" stays "%20"
// and does not become "%2520". A stray "%" is kept as well.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    const auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::Fragment:
            return any_of(" \"<>`");
        case EncodeSet::SpecialQuery:
            return any_of(" \"#<>'");
        case EncodeSet::Path:
            return any_of(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any_of(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // The unsigned value is needed for the two table lookups, since a plain char may be
        // negative. A two-byte character is written as two escapes: bytes C3 A9 give "%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        if (in_set(b, set)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, hence i + 2 < size. A "%" without two hex digits
        // is copied as it stands, so "100%" and "%4" come out unchanged. The result may hold any
        // byte, including NUL or broken UTF-8, which the caller has to deal with.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------- IPv4

// The IPv4 number parser: decimal, "0x" hexadecimal, leading-zero octal.
// Values beyond 32 bits are clamped (they fail every range check anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Just a bare "0x" is empty at this point, and it counts as zero. A lone "0" is too short for
    // the octal branch and is read as decimal.
    if (input.empty()) return 0;
    // 2^40 lies above the largest limit parse_ipv4 applies (2^32), so a clamped value still fails
    // there. It is also small enough that one more step, at most 2^40 * 16 + 15, cannot overflow
    // 64 bits however long the input is.
    constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        // A digit outside the radix spoils the whole number: "08" is octal by its leading zero,
        // and 8 is no octal digit.
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > kClamp) value = kClamp;
    }
    return value;
}

// Answers at least one part, even for empty text, so callers may use back() without a check. Empty
// parts are kept: "a..b" gives "a", "" and "b", and "a." gives "a" and "". The parts are views
// into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as numeric.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        // Plain digits count even where the number parser would refuse them. "a.09" is thereby
        // sent to parse_ipv4 and rejected there, rather than accepted as a name.
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Takes one to four numbers, each in its own radix, and fails on an empty part in the middle. All
// but the last stand for one byte each.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last number fills all the bytes that the others leave. For "192.168.257" there are three
    // numbers, so the limit is 2^16 and 257 fills the low two bytes: 192.168.1.1. With one to four
    // numbers the shift runs from 32 down to 8, which is why the count is checked first.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

// ---------------------------------------------------------------------- IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and notes in compress the index that follows "::"; the pieces
// read after that mark are moved to the right end once the input is used up. Expects the text
// without its brackets.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    const auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        // A leading colon is valid just as half of "::". Skipping both here leaves piece 0 at
        // zero.
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (!eof()) {
        // Keeps the index inside the array: a ninth piece, or anything after the eighth, is
        // refused.
        if (piece == 8) return std::nullopt;
        if (input[p] == ':') {
            // A second "::" would leave the number of zeros in each gap undecided.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && is_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (!eof() && input[p] == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            // The dotted tail takes two pieces, so it may begin at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (input[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_digit(input[p])) return std::nullopt;
                while (!eof() && is_digit(input[p])) {
                    const auto number = static_cast<unsigned>(input[p] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A further digit after a leading zero, as in "01", is refused; "0" alone
                        // is fine.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece, the first in the high byte: 192 and 168
                // give 192 * 256 + 168 = 0xC0A8. That is why piece advances after the second and
                // fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop ran to the end of the input, so a dotted tail can be followed by
            // nothing else.
            break;
        }
        if (!eof() && input[p] == ':') {
            ++p;
            // A single colon at the end, as in "1:", promises a piece that never comes.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces behind "::" to the end, last one first, and the zeros they trade places
        // with fill the gap. For "1::8", piece is 3 and compress is 2, so one swap exchanges
        // address[2] and address[7], giving 1:0:0:0:0:0:0:8.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is compressed to "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece written out as "0". The strict comparison below
    // keeps the earlier of two runs of equal length.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress && *compress == i) {
            // A run after other pieces needs just one colon, because the piece before it already
            // wrote its separator: "1:" and ":" and "8" make "1::8". At the start there is no such
            // separator, so both are written.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        // Builds the digits from the lowest up, without leading zeros. The body runs at least
        // once, so a zero outside the compressed run becomes "0".
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------- IDNA

// The separators that UTS 46 maps to "." (full stop, ideographic full stop,
// fullwidth full stop, halfwidth ideographic full stop).
std::vector<std::string_view> split_labels(std::string_view domain) {
    static constexpr std::array<std::string_view, 3> kWideDots = {"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                                  "\xEF\xBD\xA1"};
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    std::size_t i = 0;
    // Going byte by byte cannot match in the middle of a character: each wide dot begins with a
    // UTF-8 lead byte, and parse_host passes valid UTF-8. All separators are dropped here;
    // domain_to_ascii joins the labels again with ".".
    while (i < domain.size()) {
        std::size_t width = 0;
        if (domain[i] == '.') {
            width = 1;
        } else {
            for (std::string_view dot : kWideDots) {
                if (domain.substr(i, dot.size()) == dot) width = dot.size();
            }
        }
        if (width == 0) {
            ++i;
            continue;
        }
        labels.push_back(domain.substr(start, i - start));
        i += width;
        start = i;
    }
    labels.push_back(domain.substr(start));
    return labels;
}

// Domain to ASCII: UTS 46 ToASCII, non-transitional, without the STD3 rules,
// the hyphen checks or the DNS length checks. Labels that are ASCII and not
// "xn--" labels only need lower-casing; the others go through libidn2, which
// maps and checks Unicode labels and verifies "xn--" labels by decoding them.
std::optional<std::string> domain_to_ascii(std::string_view domain, std::string& error) {
    const std::vector<std::string_view> labels = split_labels(domain);
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string_view label = labels[i];
        if (i != 0) out += '.';
        // An empty label counts as ASCII, so doubled and trailing dots survive: "a..b" stays
        // "a..b". Forbidden bytes in these labels are not looked for here; parse_host checks the
        // joined result.
        if (is_ascii(label) && !istarts_with(label, "xn--")) {
            out += to_lower(label);
            continue;
        }
        // Such a label fails later anyway; checking first also keeps a NUL
        // byte from cutting the text handed to the C library.
        if (has_forbidden_domain_byte(label)) {
            error = kInvalidDomainChar;
            return std::nullopt;
        }
        const std::string text(label);
        char* converted = nullptr;
        const int rc = idn2_to_ascii_8z(text.c_str(), &converted, IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK || converted == nullptr) {
            idn2_free(converted);
            error = kInvalidIdn;
            return std::nullopt;
        }
        // libidn2 allocated this buffer, so it goes back through idn2_free, after its text has
        // been appended to out. The failure branch above releases it too.
        out += to_lower(converted);
        idn2_free(converted);
    }
    return out;
}

// ------------------------------------------------------------------- schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    // Doubles as the list of supported schemes: parse refuses a scheme that has no default port,
    // and later dereferences this result on the strength of that check. Expects lower case.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// Without the cast, bytes of non-ASCII characters would be negative where char is signed and would
// be trimmed as if they were controls.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Repairs the UTF-8 first, then trims controls and spaces at the two ends only, and finally drops
// tabs and line breaks wherever they are. A scheme split by a line break is thus joined again,
// while a space inside the text stays and is left to the later steps.
std::string prepare_input(std::string_view raw) {
    std::string valid = unicode::is_valid_utf8(raw) ? std::string(raw) : unicode::to_valid_utf8(raw);
    std::string_view view = valid;
    while (!view.empty() && is_c0_or_space(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_c0_or_space(view.back())) view.remove_suffix(1);
    std::string out;
    out.reserve(view.size());
    for (char c : view) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The escaped forms matter because the path encoder leaves "%" alone, so "%2e" arrives here
// undecoded. Lower-casing covers "%2E".
bool is_single_dot(std::string_view s) { return s == "." || to_lower(s) == "%2e"; }

// Covers each mix of plain and escaped dots, so "/a/%2E./b" resolves to "/b" just as "/a/../b"
// does.
bool is_double_dot(std::string_view s) {
    const std::string l = to_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

ParseOutcome fail(std::string_view error) {
    ParseOutcome outcome;
    outcome.error = error;
    return outcome;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, std::string& error) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            error = kInvalidIpv6;
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            error = kInvalidIpv6;
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (input.empty()) {
        error = kEmptyHost;
        return std::nullopt;
    }
    const std::string decoded = percent_decode(input);
    const std::string domain = unicode::is_valid_utf8(decoded) ? decoded : unicode::to_valid_utf8(decoded);
    auto ascii = domain_to_ascii(domain, error);
    if (!ascii) return std::nullopt;
    if (ascii->empty()) {
        error = kEmptyHost;
        return std::nullopt;
    }
    // Has to follow the mapping, which can itself produce ASCII characters from Unicode ones, and
    // which passes ASCII labels through unchecked.
    if (has_forbidden_domain_byte(*ascii)) {
        error = kInvalidDomainChar;
        return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) {
            error = kInvalidIpv4;
            return std::nullopt;
        }
        return serialize_ipv4(*address);
    }
    return ascii;
}

ParseOutcome parse(std::string_view raw) {
    const std::string input = prepare_input(raw);
    // The views taken below point into `input`, which therefore has to stay unchanged until the
    // end of this function.
    const std::string_view in = input;

    // Scheme.
    if (in.empty() || !is_alpha(in.front())) return fail(kRelativeWithoutBase);
    std::size_t p = 0;
    while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        ++p;
    }
    // "example.com/a" stops at the slash and counts as relative. "localhost:80" gets past this
    // test with "localhost" as its scheme and is refused as unsupported.
    if (p >= in.size() || in[p] != ':') return fail(kRelativeWithoutBase);
    Url url;
    url.scheme = to_lower(in.substr(0, p));
    if (!default_port(url.scheme)) return fail(kUnsupportedScheme);
    ++p;

    // Any run of slashes and backslashes before the authority is ignored.
    while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

    // Authority: up to the first "/", "\", "?" or "#"; credentials before its last "@".
    std::size_t end = in.find_first_of("/\\?#", p);
    if (end == std::string_view::npos) end = in.size();
    std::string_view authority = in.substr(p, end - p);
    p = end;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(kEmptyHost);
        // The first colon divides name from password; later ones belong to the password and are
        // escaped, so "a:b:c@" gives "a" and "b%3Ac". Without a colon the whole text is the name.
        const std::size_t colon = userinfo.find(':');
        percent_encode_append(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
            percent_encode_append(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
    }

    // Host: up to a ":" outside brackets.
    std::size_t host_end = 0;
    // Colons inside brackets belong to an IPv6 literal: in "[::1]:8080" the scan stops at the
    // colon after "]", and the port is read from there.
    bool inside_brackets = false;
    for (; host_end < authority.size(); ++host_end) {
        const char c = authority[host_end];
        if (c == ':' && !inside_brackets) break;
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
    }
    const std::string_view host = authority.substr(0, host_end);
    if (host.empty()) return fail(kEmptyHost);
    std::string error;
    auto parsed_host = parse_host(host, error);
    if (!parsed_host) return fail(error);
    url.host = std::move(*parsed_host);

    // Port: ASCII digits only, at most 65535; the scheme's default is dropped.
    if (host_end < authority.size()) {
        const std::string_view digits = authority.substr(host_end + 1);
        std::uint32_t value = 0;
        for (char c : digits) {
            if (!is_digit(c)) return fail(kInvalidPort);
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so value is at most 65535 * 10 + 9 before the test and
            // cannot overflow, however many digits follow. Leading zeros do no harm: "0080" is 80.
            if (value > 65535) return fail(kInvalidPort);
        }
        if (!digits.empty() && value != *default_port(url.scheme)) {
            url.port = static_cast<std::uint16_t>(value);
        }
    }

    // Path, with "." and ".." segments resolved.
    if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
    std::vector<std::string> segments;
    std::string buffer;
    for (;; ++p) {
        const bool at_end = p >= in.size();
        const char c = at_end ? '\0' : in[p];
        if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = !at_end && (c == '/' || c == '\\');
            if (is_double_dot(buffer)) {
                // A ".." with nothing left to remove is dropped, so the path cannot climb above
                // its root.
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." gives "/a/", not "/a".
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            // Leaves p on the "?" or "#", or at the end, which is where the query and fragment
            // steps expect it.
            if (!slash) break;
        } else {
            // One byte at a time is enough, because in_set judges bytes singly and escapes each
            // byte of a non-ASCII character.
            percent_encode_append(buffer, in.substr(p, 1), EncodeSet::Path);
        }
    }
    for (const std::string& segment : segments) {
        url.path += '/';
        url.path += segment;
    }

    // Query and fragment.
    if (p < in.size() && in[p] == '?') {
        ++p;
        std::size_t hash = in.find('#', p);
        if (hash == std::string_view::npos) hash = in.size();
        // Set even when nothing follows, so a bare "?" gives an empty query rather than none, and
        // href writes the "?" again. The fragment below is treated alike.
        url.query.emplace();
        percent_encode_append(*url.query, in.substr(p, hash - p), EncodeSet::SpecialQuery);
        p = hash;
    }
    if (p < in.size() && in[p] == '#') {
        ++p;
        url.fragment.emplace();
        percent_encode_append(*url.fragment, in.substr(p), EncodeSet::Fragment);
    }

    ParseOutcome outcome;
    outcome.url = std::move(url);
    return outcome;
}

// Joins the parts without encoding anything, so fields filled in by hand must already be escaped.
// A password without a username is written as ":password@".
std::string href(const Url& url) {
    std::string out = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ':' + url.password;
        out += '@';
    }
    out += url.host;
    if (url.port) out += ':' + std::to_string(*url.port);
    out += url.path;
    if (url.query) out += '?' + *url.query;
    if (url.fragment) out += '#' + *url.fragment;
    return out;
}

std::string origin(const Url& url) {
    std::string out = url.scheme + "://" + url.host;
    if (url.port) out += ':' + std::to_string(*url.port);
    return out;
}

}  // namespace vrk::url
