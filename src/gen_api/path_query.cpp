/*
 * Decodes the text of a request's path and query and builds the plain-text answers for input that
 * cannot be read. parse_form cuts a query into decoded pairs; parse_query_u64 and parse_query_enum
 * then read one decoded value as a number or an index. They return failures as text, which
 * query_failure_response can wrap in a 400 answer.
 */
#include "gen_api/path_query.hpp"

#include "core/ascii.hpp"

#include "core/unicode.hpp"

namespace vrk::gen_api {

namespace {

std::string decode_bytes(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: "%4" at the end stays as it is.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = ascii::hex_value(text[i + 1]);
            const int lo = ascii::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". A decoded byte skips the plus rule below, so
                // "%2B" stays "+" even in a form.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    // Repaired only once all bytes are decoded, because one character may span several escapes, as
    // in "%C3%A9".
    return unicode::to_valid_utf8(out);
}

http::Response plain_text(unsigned status, std::string body) {
    http::Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode_bytes(text, false); }

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Split before decoding, so an escaped "=" or "&" remains part of the text. "a=1&&b" gives
        // ("a", "1") and ("b", "").
        const auto name = pair.substr(0, eq);
        const auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        pairs.emplace_back(decode_bytes(name, true), decode_bytes(value, true));
    }
    return pairs;
}

Extracted<std::uint64_t> parse_query_u64(std::string_view value) {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string(value.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the number cannot wrap: after 1844674407370955161 a final
        // 5 still fits (the maximum), while a 6 is refused.
        if (number > (UINT64_MAX - digit) / 10) return std::string("number too large to fit in target type");
        number = number * 10 + digit;
    }
    return number;
}

Extracted<std::size_t> parse_query_enum(std::string_view value, std::span<const std::string_view> names) {
    // read_query casts this index straight to the enum, so the names must stand in the order of
    // the enumerators' values, counted from 0.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == value) return i;
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names read "`a`, `b` or `c`".
        if (i > 0) expected += i + 1 == names.size() ? " or " : ", ";
        expected += "`" + std::string(names[i]) + "`";
    }
    return "unknown variant `" + unicode::to_valid_utf8(value) + "`, expected " + expected;
}

http::Response path_failure_response(std::string_view failure) { return plain_text(404, std::string(failure)); }

http::Response query_failure_response(std::string_view failure) {
    return plain_text(400, "Query deserialize error: " + std::string(failure));
}

}  // namespace vrk::gen_api
