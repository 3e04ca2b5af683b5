// Path records (the variable segments of a route) and the query records shared
// by the token modules, with the framework's plain-text failure answers.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"

namespace vrk::gen_api {

// Every "%XX" (two hex digits, either case) becomes its byte; any other "%"
// stays; "+" stays. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs of a query string, in order: empty
// pairs skipped, split at the first "=", "+" read as a space, escapes decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// The outcome of filling a record: the record, or the failure text.
template <class T>
struct Extracted {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
};

using http::PathSegment;

template <class T>
struct PathField {
    std::string_view name;
    std::string T::*member;
};

struct ReaderIdSelector {
    std::string reader_id;
    static constexpr std::array<PathField<ReaderIdSelector>, 1> path_fields{{
        {"reader_id", &ReaderIdSelector::reader_id},
    }};
};

struct ReaderIdAndAidSelector {
    std::string reader_id;
    std::string aid;
    static constexpr std::array<PathField<ReaderIdAndAidSelector>, 2> path_fields{{
        {"reader_id", &ReaderIdAndAidSelector::reader_id},
        {"aid", &ReaderIdAndAidSelector::aid},
    }};
};

struct ReaderByIdPath {
    std::string id;
    static constexpr std::array<PathField<ReaderByIdPath>, 1> path_fields{{
        {"id", &ReaderByIdPath::id},
    }};
};

struct AreYouPath {
    std::string id;
    static constexpr std::array<PathField<AreYouPath>, 1> path_fields{{
        {"id", &AreYouPath::id},
    }};
};

// Fills a path record from the matched segments, in pattern order.
template <class T>
Extracted<T> fill_path(std::span<const PathSegment> segments) {
    T record{};
    std::array<bool, T::path_fields.size()> filled{};
    for (const auto& segment : segments) {
        for (std::size_t i = 0; i < T::path_fields.size(); ++i) {
            const auto& field = T::path_fields[i];
            if (segment.name != field.name) continue;
            if (filled[i]) return {std::nullopt, "duplicate field `" + std::string(field.name) + "`"};
            record.*field.member = percent_decode(segment.raw);
            filled[i] = true;
        }
    }
    for (std::size_t i = 0; i < T::path_fields.size(); ++i) {
        if (!filled[i]) return {std::nullopt, "missing field `" + std::string(T::path_fields[i].name) + "`"};
    }
    return {std::move(record), {}};
}

struct BulkQuery {
    std::optional<bool> bulk;
};

struct FilterQuery {
    std::optional<std::vector<std::string>> filter;
};

Extracted<BulkQuery> read_bulk_query(std::string_view query);
FilterQuery read_filter_query(std::string_view query);

// 404, text/plain: the failure text as the whole body.
http::Response path_failure_response(std::string_view failure);
// 400, text/plain: "Query deserialize error: " and the failure text.
http::Response query_failure_response(std::string_view failure);

}  // namespace vrk::gen_api
