// The debug notation of values in log lines, read from the record tables
// (core/record.hpp):
//
//     InfoOS { architecture: Some("x86_64"), platform: None, ... }
//
// A record is its type name (`static constexpr std::string_view kTypeName`),
// then its members in table order as "name: value" (the entry's debug name),
// between "{ " and " }". Texts are in their quoted form (log::quoted),
// optional values "None" or "Some(value)", lists "[a, b]", numbers in
// decimal, booleans "true" or "false", and an enumeration by its name as
// `json_enum_names(E)` lists it (found by argument-dependent lookup).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/log.hpp"
#include "core/record.hpp"

namespace vrk::debug_text {

template <class T>
concept Named = record::Tabled<T> && requires { T::kTypeName; };

template <class T>
void append(std::string& out, const T& value);

template <Named T>
void append_record(std::string& out, const T& value) {
    out += T::kTypeName;
    out += " {";
    bool first = true;
    record::for_each_field<T>([&](const auto& f) {
        out += first ? " " : ", ";
        first = false;
        out += f.debug_name();
        out += ": ";
        append(out, value.*(f.member));
    });
    out += first ? "}" : " }";
}

template <class T>
void append(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        out += log::quoted(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        const auto names = json_enum_names(T{});
        const auto index = static_cast<std::size_t>(value);
        if (index < names.size()) out += names[index];
    } else if constexpr (record::is_optional_v<T>) {
        if (!value) {
            out += "None";
        } else {
            out += "Some(";
            append(out, *value);
            out += ')';
        }
    } else if constexpr (requires { typename T::value_type; value.begin(); }) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append(out, element);
        }
        out += ']';
    } else {
        static_assert(Named<T>, "a value in debug notation is a text, number, boolean, enumeration, "
                                "optional, list or named record");
        append_record(out, value);
    }
}

// The debug notation of a value.
template <class T>
std::string of(const T& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace vrk::debug_text
