// Path records (the variable segments of a route) and the query records shared
// by the token modules, with the framework's plain-text failure answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace vrk::gen_api {

// Every "%XX" (two hex digits, either case) becomes its byte; any other "%"
// stays; "+" stays. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query string, in order: empty
// pairs skipped, split at the first "=", "+" read as a space, escapes decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

namespace detail_query {
template <class V>
V& value_of(std::optional<V>& v) { return *v; }
template <class V>
V& value_of(V& v) { return v; }
}  // namespace detail_query

// The outcome of filling a record: the record, or the failure text.
template <class T>
using Extracted = Result<T, std::string>;

// One query value as an unsigned 64-bit number: decimal digits after one
// optional "+"; anything else, or a value above the range, fails.
Extracted<std::uint64_t> parse_query_u64(std::string_view value);
// The index of `value` among `names` (exact); fails naming the expected ones.
Extracted<std::size_t> parse_query_enum(std::string_view value, std::span<const std::string_view> names);

using http::PathSegment;

// Path records: every member is a text filled from the segment of its name.

struct ReaderIdSelector {
    std::string reader_id;
    static constexpr auto fields() { return std::tuple{record::field("reader_id", &ReaderIdSelector::reader_id)}; }
};

struct ReaderIdAndAidSelector {
    std::string reader_id;
    std::string aid;
    static constexpr auto fields() {
        return std::tuple{record::field("reader_id", &ReaderIdAndAidSelector::reader_id),
                          record::field("aid", &ReaderIdAndAidSelector::aid)};
    }
};

struct ReaderByIdPath {
    std::string id;
    static constexpr auto fields() { return std::tuple{record::field("id", &ReaderByIdPath::id)}; }
};

struct AreYouPath {
    std::string id;
    static constexpr auto fields() { return std::tuple{record::field("id", &AreYouPath::id)}; }
};

// Fills a path record from the matched segments: each field from the segment
// of its name, percent-decoded. A field no segment names, or one named twice,
// fails.
template <record::Tabled T>
Extracted<T> fill_path(std::span<const PathSegment> segments) {
    T filled{};
    std::string failure;
    record::for_each_field<T>([&](const auto& entry) {
        static_assert(std::is_same_v<typename std::decay_t<decltype(entry)>::member_type, std::string>,
                      "a path field is a text");
        bool found = false;
        for (const auto& segment : segments) {
            if (segment.name != entry.key) continue;
            if (found) {
                failure = "duplicate field `" + std::string(entry.key) + "`";
                return false;
            }
            filled.*entry.member = percent_decode(segment.raw);
            found = true;
        }
        if (!found) failure = "missing field `" + std::string(entry.key) + "`";
        return found;
    });
    if (!failure.empty()) return failure;
    return filled;
}

// Query records: a field's kind follows from its member type:
//   std::optional<bool>                     strict boolean: exactly "true" or "false"
//   std::optional<std::string>              text
//   std::optional<std::uint64_t>            unsigned 64-bit: decimal digits, one
//                                           optional leading "+" (as decoded: a
//                                           raw "+" is a space and refused)
//   std::optional<E> for an enum E          one of the names `json_enum_names(E)`
//                                           gives, exact case
//   std::optional<std::vector<std::string>> repeated: every value, in order
// (a plain member instead of an optional one is required). A key given twice
// for a single-valued field, a value its kind refuses, or a required field
// that is missing makes the query unreadable; keys the record does not name
// are ignored.
template <record::Tabled T>
Extracted<T> read_query(std::string_view query) {
    T read{};
    std::array<bool, record::field_count_v<T>> seen{};
    for (auto& pair : parse_form(query)) {
        const std::string& name = pair.first;
        std::string& value = pair.second;
        std::size_t index = 0;
        std::string failure;
        record::for_each_field<T>([&](const auto& entry) {
            const std::size_t i = index++;
            if (entry.key != name) return true;
            using Member = typename std::decay_t<decltype(entry)>::member_type;
            using V = record::value_type_t<Member>;
            auto& member = read.*entry.member;
            if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                if (!seen[i]) member = V{};
                detail_query::value_of(member).push_back(std::move(value));
            } else {
                if (seen[i]) {
                    failure = "duplicate field `" + std::string(entry.key) + "`";
                    return false;
                }
                if constexpr (std::is_same_v<V, bool>) {
                    if (value == "true") {
                        member = true;
                    } else if (value == "false") {
                        member = false;
                    } else {
                        failure = "provided string was not `true` or `false`";
                        return false;
                    }
                } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                    auto number = parse_query_u64(value);
                    if (!number) {
                        failure = std::move(number).error();
                        return false;
                    }
                    member = *number;
                } else if constexpr (std::is_enum_v<V>) {
                    auto index = parse_query_enum(value, json_enum_names(V{}));
                    if (!index) {
                        failure = std::move(index).error();
                        return false;
                    }
                    member = static_cast<V>(*index);
                } else {
                    static_assert(std::is_same_v<V, std::string>,
                                  "a query field is a boolean, a text, a number, an enumeration or repeated texts");
                    member = std::move(value);
                }
            }
            seen[i] = true;
            return true;
        });
        if (!failure.empty()) return failure;
    }
    std::string missing;
    std::size_t index = 0;
    record::for_each_field<T>([&](const auto& entry) {
        const std::size_t i = index++;
        using Member = typename std::decay_t<decltype(entry)>::member_type;
        if (record::is_optional_v<Member> || seen[i]) return true;
        missing = "missing field `" + std::string(entry.key) + "`";
        return false;
    });
    if (!missing.empty()) return missing;
    return read;
}

// The query records shared by the token modules.

struct BulkQuery {
    std::optional<bool> bulk;
    static constexpr auto fields() { return std::tuple{record::field("bulk", &BulkQuery::bulk)}; }
};

struct FilterQuery {
    std::optional<std::vector<std::string>> filter;
    static constexpr auto fields() { return std::tuple{record::field("filter", &FilterQuery::filter)}; }
};

// 404, text/plain: the failure text as the whole body.
http::Response path_failure_response(std::string_view failure);
// 400, text/plain: "Query deserialize error: " and the failure text.
http::Response query_failure_response(std::string_view failure);

}  // namespace vrk::gen_api
