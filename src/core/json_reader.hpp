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
//   std::int32_t / std::optional<std::int32_t>         signed 32-bit integer
//   std::vector<std::string> / optional of it          list of texts (no null element)
//   R / std::optional<R> for a tabled record R         nested record, read by the same rules
//   std::vector<R> / optional of it                    list of nested records (no null element)
//   E / std::optional<E> for an enum E                 enumeration; E names its values
//                                                      with `json_enum_names(E)`, found by
//                                                      argument-dependent lookup
// A plain member is required (present and not null); an optional member may be
// absent or null, both meaning "no value".
//
// Reading rules: the body is an object (members matched by exact key; a key of
// the record given twice is refused, also when the first was null; other keys
// have their value read and dropped) or an array with exactly one element per
// field, in declaration order; a nested record follows the same rules. Integers
// take no fraction or exponent; an unsigned one takes no sign and must fit 64
// bits, a signed 32-bit one must lie in -2147483648..2147483647. An enumeration is the name as a string, or an object whose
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

enum class Kind : std::uint8_t { text, boolean, u64, enumeration, i32, text_list, record, record_list };

// The runtime description of one field, derived from the record's table.
struct FieldSpec {
    std::string_view key;
    Kind kind = Kind::text;
    bool required = false;
    std::span<const std::string_view> names{};  // enumeration values, in declaration order
    std::span<const FieldSpec> fields{};        // record, record_list: the nested record's fields
};

struct EnumIndex {
    std::size_t index = 0;
};

struct RecordValues;

// What was read for one field: nothing (absent or null), or its value. A nested
// record is a list of one.
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t, EnumIndex, std::int32_t,
                                std::vector<std::string>, std::vector<RecordValues>>;

// The values of one nested record, one per field of its table.
struct RecordValues {
    std::vector<FieldValue> values;
};

// Reads `body` by the given field table into `values` (one per field, same
// order). Returns the failure description, or nothing on success.
std::optional<std::string> read_values(std::string_view body, std::span<const FieldSpec> fields,
                                       std::span<FieldValue> values);

namespace detail {

template <class V>
inline constexpr bool is_vector_v = false;
template <class V>
inline constexpr bool is_vector_v<std::vector<V>> = true;

template <class V>
constexpr Kind kind_of() {
    if constexpr (std::is_same_v<V, std::string>) {
        return Kind::text;
    } else if constexpr (std::is_same_v<V, bool>) {
        return Kind::boolean;
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return Kind::u64;
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        return Kind::i32;
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        return Kind::text_list;
    } else if constexpr (record::Tabled<V>) {
        return Kind::record;
    } else if constexpr (is_vector_v<V>) {
        static_assert(record::Tabled<typename V::value_type>, "a list holds texts or records");
        return Kind::record_list;
    } else {
        static_assert(std::is_enum_v<V>, "a record field is a text, boolean, integer, enumeration, record or list");
        return Kind::enumeration;
    }
}

}  // namespace detail

template <record::Tabled T>
std::span<const FieldSpec> specs_of();

template <class Record, class Member>
FieldSpec spec_of(const record::Field<Record, Member>& f) {
    using V = record::value_type_t<Member>;
    FieldSpec s;
    s.key = f.key;
    s.kind = detail::kind_of<V>();
    s.required = !record::is_optional_v<Member>;
    if constexpr (std::is_enum_v<V>) s.names = json_enum_names(V{});
    if constexpr (record::Tabled<V>) s.fields = specs_of<V>();
    if constexpr (detail::is_vector_v<V>) {
        if constexpr (record::Tabled<typename V::value_type>) s.fields = specs_of<typename V::value_type>();
    }
    return s;
}

// The field descriptions of a record, built once.
template <record::Tabled T>
std::span<const FieldSpec> specs_of() {
    static const auto specs = std::apply(
        [](const auto&... f) { return std::array<FieldSpec, record::field_count_v<T>>{spec_of(f)...}; },
        T::fields());
    return specs;
}

template <record::Tabled T>
T record_from(std::span<FieldValue> values);

template <class V>
V value_from(FieldValue&& v) {
    if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> || std::is_same_v<V, std::uint64_t> ||
                  std::is_same_v<V, std::int32_t> || std::is_same_v<V, std::vector<std::string>>) {
        return std::move(std::get<V>(v));
    } else if constexpr (record::Tabled<V>) {
        return record_from<V>(std::get<std::vector<RecordValues>>(v).front().values);
    } else if constexpr (detail::is_vector_v<V>) {
        V list;
        for (RecordValues& element : std::get<std::vector<RecordValues>>(v))
            list.push_back(record_from<typename V::value_type>(element.values));
        return list;
    } else {
        return static_cast<V>(std::get<EnumIndex>(v).index);
    }
}

template <class Record, class Member>
void assign(Record& target, const record::Field<Record, Member>& f, FieldValue&& v) {
    using V = record::value_type_t<Member>;
    if (std::holds_alternative<std::monostate>(v)) return;  // stays absent / default
    target.*f.member = value_from<V>(std::move(v));
}

// The record of values read by its own table (same order).
template <record::Tabled T>
T record_from(std::span<FieldValue> values) {
    constexpr auto table = T::fields();
    T read{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (assign(read, std::get<I>(table), std::move(values[I])), ...);
    }(std::make_index_sequence<record::field_count_v<T>>{});
    return read;
}

// Reads one record of type T (which declares its field table, core/record.hpp).
template <record::Tabled T>
ReadResult<T> read_record(std::string_view body) {
    std::array<FieldValue, record::field_count_v<T>> values{};
    if (auto failure = read_values(body, specs_of<T>(), values)) {
        return ReadResult<T>::failure(std::move(*failure));
    }
    return ReadResult<T>::success(record_from<T>(values));
}

}  // namespace vrk::json
