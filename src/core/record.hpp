// Record tables: one list of (key, member) pairs per record, read by every
// codec that handles the record, so that a key is written once.
//
//     struct Reader {
//         std::string id;
//         std::optional<Card> card;
//         static constexpr auto fields() {
//             using vrk::record::field;
//             return std::tuple{field("id", &Reader::id), field("card", &Reader::card)};
//         }
//     };
//
// The JSON writer writes such a record as an object with the members in table
// order, an absent optional member left out (or written as null when its entry
// is `nullable`); the strict JSON body reader, the query reader and the path
// reader fill it by the same keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vrk::record {

// How an absent optional member is written.
enum class Absent : unsigned char { omit, null };

// One entry of a record's table.
template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    Absent absent = Absent::omit;
    // The member's name in the debug notation (core/debug_text.hpp); empty
    // when it is the key.
    std::string_view name{};

    using record_type = Record;
    using member_type = Member;

    // This entry with a debug name of its own: field("dateTime", &R::date_time).named("data_time").
    constexpr Field named(std::string_view debug_name) const {
        Field f = *this;
        f.name = debug_name;
        return f;
    }
    constexpr std::string_view debug_name() const { return name.empty() ? key : name; }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member, Absent::omit, {}};
}

// An optional member that is written as null when absent.
template <class Record, class Member>
constexpr Field<Record, Member> nullable(std::string_view key, Member Record::*member) {
    return {key, member, Absent::null, {}};
}

// A record that declares `static constexpr auto fields()`.
template <class T>
concept Tabled = requires { T::fields(); };

// The table of `Base`, as entries of `Derived`, a record that extends it: a
// record that holds another's members and more begins its table with these.
//
//     struct Copy : Move {
//         std::string new_name;
//         static constexpr auto fields() {
//             return std::tuple_cat(record::fields_of_base<Copy, Move>(),
//                                   std::tuple{record::field("newName", &Copy::new_name)});
//         }
//     };
template <class Derived, Tabled Base>
    requires std::is_base_of_v<Base, Derived>
constexpr auto fields_of_base() {
    return std::apply(
        [](const auto&... entry) {
            return std::tuple{Field<Derived, typename std::remove_cvref_t<decltype(entry)>::member_type>{
                entry.key, entry.member, entry.absent, entry.name}...};
        },
        Base::fields());
}

template <class M>
struct OptionalTraits : std::false_type {
    using value_type = M;
};
template <class M>
struct OptionalTraits<std::optional<M>> : std::true_type {
    using value_type = M;
};

// Whether a member may be absent, and the type of its value.
template <class M>
inline constexpr bool is_optional_v = OptionalTraits<M>::value;
template <class M>
using value_type_t = typename OptionalTraits<M>::value_type;

// Calls `f(entry)` for every entry of T's table, in order; stops at the first
// call that returns false (when `f` returns bool). True when none stopped.
template <Tabled T, class F>
constexpr bool for_each_field(F&& f) {
    constexpr auto table = T::fields();
    return std::apply(
        [&](const auto&... entry) {
            if constexpr ((std::is_void_v<decltype(f(entry))> && ...)) {
                (f(entry), ...);
                return true;
            } else {
                return (static_cast<bool>(f(entry)) && ...);
            }
        },
        table);
}

template <Tabled T>
inline constexpr std::size_t field_count_v = std::tuple_size_v<decltype(T::fields())>;

}  // namespace vrk::record
