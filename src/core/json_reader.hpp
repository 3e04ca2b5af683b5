// The strict record reader: reads one JSON request body into a flat record.
//
// A record declares its fields, in declaration order, with a static function:
//
//     struct VerifyPinRequest {
//         std::optional<std::string> pin;
//         std::optional<bool> os_dialog;
//         std::optional<std::uint64_t> timeout;
//         static constexpr auto fields() {
//             return std::tuple{vrk::record::field("pin", &VerifyPinRequest::pin), ...};
//         }
//     };
//
// and is read with `vrk::json::read_record<VerifyPinRequest>(body)`.
//
// The kind and presence of a field follow from its member type:
//   std::string / std::optional<std::string>          text
//   bool / std::optional<bool>                         boolean
//   std::uint64_t / std::optional<std::uint64_t>       unsigned 64-bit integer
//   std::vector<std::string> / optional of it          array of texts (every element a string)
//   R / std::optional<R> for a record R with a table   a nested record, read by the same rules
//   E / std::optional<E> for an enum E                 enumeration; E names its values
//                                                      with `json_enum_names(E)`, found by
//                                                      argument-dependent lookup
// A plain member is required (present and not null); an optional member may be
// absent or null, both meaning "no value".
//
// Reading rules: the body is an object (members matched by exact key; a key of
// the record given twice is refused, also when the first was null; other keys
// have their value read and dropped) or an array with exactly one element per
// field, in declaration order. Integers take no sign, fraction or exponent and
// must fit 64 bits. An enumeration is the name as a string, or an object whose
// only key is the name and whose value is null. Nesting is limited to 127
// levels anywhere in the body; only space, tab, LF and CR may surround the
// value; a byte-order mark, ill-formed UTF-8, lone surrogate escapes and
// unescaped control characters are refused.
//
// A failure description names keys and positions but never repeats any text of
// the body, so it can be kept with the error without exposing a secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"

namespace vrk::json {

// Objects and arrays may nest this deep, the outermost counting as level 1.
inline constexpr std::size_t kMaxDepth = 127;

// The record, or the description of why the body could not be read.
template <class T>
using ReadResult = Result<T, std::string>;

enum class Kind : std::uint8_t { text, boolean, u64, enumeration, text_list, record };

// The runtime description of one field, derived from the record's table.
struct FieldSpec {
    std::string_view key;
    Kind kind = Kind::text;
    bool required = false;
    std::span<const std::string_view> names{};  // enumeration values, in declaration order
};

struct EnumIndex {
    std::size_t index = 0;
};

// A nested record's JSON text, written again compactly from what was read
// (keys in their order, repeated keys kept), for the nested record's own read.
struct NestedJson {
    std::string text;
};

// What was read for one field: nothing (absent or null), or its value.
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, EnumIndex, std::vector<std::string>, NestedJson>;

// Reads `body` by the given field table into `values` (one per field, same
// order). Returns the failure description, or nothing on success.
std::optional<std::string> read_values(std::string_view body, std::span<const FieldSpec> fields,
                                       std::span<FieldValue> values);

namespace detail {

template <class V>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<V, std::string>) {
        return Kind::text;
    } else if constexpr (std::is_same_v<V, bool>) {
        return Kind::boolean;
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return Kind::u64;
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        return Kind::text_list;
    } else if constexpr (record::Tabled<V>) {
        return Kind::record;
    } else {
        static_assert(std::is_enum_v<V>, "a record field is a text, boolean, u64, list of texts or enumeration");
        return Kind::enumeration;
    }
}

}  // namespace detail

template <class Record, class Member>
FieldSpec spec_of(const record::Field<Record, Member>& f) {
    using V = record::value_type_t<Member>;
    FieldSpec s;
    s.key = f.key;
    s.kind = detail::kind_of<V>();
    s.required = !record::is_optional_v<Member>;
    if constexpr (std::is_enum_v<V>) s.names = json_enum_names(V{});
    return s;
}

template <record::Tabled T>
ReadResult<T> read_record(std::string_view body);

// Stores one read value; a nested record that fails its own read sets `failure`.
template <class Record, class Member>
void assign(Record& target, const record::Field<Record, Member>& f, FieldValue&& v,
            std::optional<std::string>& failure) {
    using V = record::value_type_t<Member>;
    if (std::holds_alternative<std::monostate>(v)) return;  // stays absent / default
    if constexpr (std::is_same_v<V, std::string>) {
        target.*f.member = std::move(std::get<std::string>(v));
    } else if constexpr (std::is_same_v<V, bool>) {
        target.*f.member = std::get<bool>(v);
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        target.*f.member = std::get<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        target.*f.member = std::move(std::get<std::vector<std::string>>(v));
    } else if constexpr (record::Tabled<V>) {
        auto nested = read_record<V>(std::get<NestedJson>(v).text);
        if (!nested) {
            if (!failure) failure = "invalid value for `" + std::string(f.key) + "`: " + nested.error();
            return;
        }
        target.*f.member = std::move(nested).value();
    } else {
        target.*f.member = static_cast<V>(std::get<EnumIndex>(v).index);
    }
}

// Reads one record of type T (which declares its field table, core/record.hpp).
template <record::Tabled T>
ReadResult<T> read_record(std::string_view body) {
    constexpr auto table = T::fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(table)>;
    const auto specs = std::apply(
        [](const auto&... f) { return std::array<FieldSpec, n>{spec_of(f)...}; }, table);
    std::array<FieldValue, n> values{};
    if (auto failure = read_values(body, specs, values)) {
        return ReadResult<T>::failure(std::move(*failure));
    }
    T read{};
    std::optional<std::string> nested_failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (assign(read, std::get<I>(table), std::move(values[I]), nested_failure), ...);
    }(std::make_index_sequence<n>{});
    if (nested_failure) return ReadResult<T>::failure(std::move(*nested_failure));
    return ReadResult<T>::success(std::move(read));
}

}  // namespace vrk::json
