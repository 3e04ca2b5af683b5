// Path and query decoding of the generated API: percent_decode, parse_form,
// read_query with the query records and fill_path with the path records. The
// first byte picks the function; the rest is the text.
//
// Properties:
// - decoded text is valid UTF-8, and decoding a fully percent-encoded form of
//   it gives it back; text without "%" only has its ill-formed UTF-8 replaced;
// - parse_form's pairs, written back fully encoded, parse to the same pairs;
// - read_query agrees with parse_form: repeated values in order, a text or
//   boolean field given twice or a boolean other than "true"/"false" fails;
// - fill_path succeeds exactly when every field is named by one segment, each
//   value being the percent-decoded segment.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "gen_api/path_query.hpp"
#include "modules/mod_readers/readers_routes.hpp"

namespace {

using namespace vrk;
using gen_api::parse_form;
using gen_api::percent_decode;
using Pairs = std::vector<std::pair<std::string, std::string>>;

void check_percent_decode(std::string_view text) {
    const std::string decoded = percent_decode(text);
    VRK_FUZZ_CHECK(unicode::is_valid_utf8(decoded));
    VRK_FUZZ_CHECK(percent_decode(fuzz::percent_encode_all(decoded)) == decoded);
    if (text.find('%') == std::string_view::npos) VRK_FUZZ_CHECK(decoded == unicode::to_valid_utf8(text));
}

void check_parse_form(std::string_view query) {
    const Pairs pairs = parse_form(query);
    std::size_t separators = 0;
    for (char c : query) separators += c == '&';
    VRK_FUZZ_CHECK(pairs.size() <= separators + 1);
    std::string written;
    for (const auto& [name, value] : pairs) {
        VRK_FUZZ_CHECK(unicode::is_valid_utf8(name) && unicode::is_valid_utf8(value));
        if (!written.empty()) written += '&';
        written += fuzz::percent_encode_all(name) + '=' + fuzz::percent_encode_all(value);
    }
    VRK_FUZZ_CHECK(parse_form(written) == pairs);
}

std::vector<std::string> values_of(const Pairs& pairs, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : pairs) {
        if (n == name) out.push_back(v);
    }
    return out;
}

// What a single text or boolean field must read as: failed, absent or the value.
struct Expected {
    bool ok = true;
    std::optional<std::string> value;
};

Expected single(const Pairs& pairs, std::string_view name, bool boolean) {
    const auto values = values_of(pairs, name);
    if (values.size() > 1) return {false, {}};
    if (values.empty()) return {true, {}};
    if (boolean && values[0] != "true" && values[0] != "false") return {false, {}};
    return {true, values[0]};
}

std::optional<std::string> as_text(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? "true" : "false";
}

void check_queries(std::string_view query) {
    const Pairs pairs = parse_form(query);

    const auto bulk = gen_api::read_query<gen_api::BulkQuery>(query);
    const Expected bulk_expected = single(pairs, "bulk", true);
    VRK_FUZZ_CHECK(bulk.has_value() == bulk_expected.ok);
    if (bulk) VRK_FUZZ_CHECK(as_text(bulk->bulk) == bulk_expected.value);
    if (!bulk) VRK_FUZZ_CHECK(!bulk.error().empty());

    const auto filter = gen_api::read_query<gen_api::FilterQuery>(query);
    VRK_FUZZ_CHECK(filter.has_value());
    const auto filters = values_of(pairs, "filter");
    if (filters.empty()) {
        VRK_FUZZ_CHECK(!filter->filter);
    } else {
        VRK_FUZZ_CHECK(filter->filter && *filter->filter == filters);
    }

    using modules::mod_readers::ReadersQuery;
    const auto readers = gen_api::read_query<ReadersQuery>(query);
    const Expected excluded = single(pairs, "excluded", false);
    const Expected card_inserted = single(pairs, "cardInserted", true);
    VRK_FUZZ_CHECK(readers.has_value() == (excluded.ok && card_inserted.ok));
    if (readers) {
        VRK_FUZZ_CHECK(readers->excluded == excluded.value);
        VRK_FUZZ_CHECK(as_text(readers->card_inserted) == card_inserted.value);
    }
}

template <class T>
void check_path(std::span<const http::PathSegment> segments) {
    const auto filled = gen_api::fill_path<T>(segments);
    bool expected_ok = true;
    record::for_each_field<T>([&](const auto& entry) {
        std::size_t named = 0;
        for (const auto& s : segments) named += s.name == entry.key;
        expected_ok = expected_ok && named == 1;
    });
    VRK_FUZZ_CHECK(filled.has_value() == expected_ok);
    if (!filled) {
        VRK_FUZZ_CHECK(!filled.error().empty());
        return;
    }
    record::for_each_field<T>([&](const auto& entry) {
        for (const auto& s : segments) {
            if (s.name == entry.key) VRK_FUZZ_CHECK(filled.value().*entry.member == percent_decode(s.raw));
        }
    });
}

// Segments split at "/": the first byte of each names it, the rest is its raw text.
void check_paths(std::string_view text) {
    static constexpr std::string_view kNames[] = {"reader_id", "aid", "id", "other"};
    std::vector<http::PathSegment> segments;
    while (!text.empty()) {
        const std::size_t end = text.find('/');
        std::string_view piece = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (piece.empty()) continue;
        segments.push_back({kNames[static_cast<unsigned char>(piece[0]) % 4], piece.substr(1)});
    }
    check_path<gen_api::ReaderIdSelector>(segments);
    check_path<gen_api::ReaderIdAndAidSelector>(segments);
    check_path<gen_api::ReaderByIdPath>(segments);
    check_path<gen_api::AreYouPath>(segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: check_percent_decode(text); break;
        case 1: check_parse_form(text); break;
        case 2: check_queries(text); break;
        case 3: check_paths(text); break;
    }
    return 0;
}
