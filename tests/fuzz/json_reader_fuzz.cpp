// The strict JSON record reader with every request record of vrk-api. The first
// byte picks the record, the rest is the body.
//
// Properties:
// - a failure description is one of the reader's own forms, built only from
//   the record's keys, positions and fixed words: it never repeats body text;
// - a body that reads is JSON, and the record written back as an object and
//   as an array (enumerations once as a name, once as {"Name": null}) reads
//   back to the same record.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/security_routes.hpp"
#include "core/json_reader.hpp"
#include "fuzz_check.hpp"
#include "gen_api/requests.hpp"
#include "modules/mod_relo/relo_records.hpp"
#include "security/jwt.hpp"

namespace {

using namespace vrk;

// Every text a failure description may be, with K standing for a quoted key of
// the record and N for a number.
std::string description_pattern(const std::string& keys) {
    // The keys arrive joined by |, so the group is what keeps the backquotes around whichever key
    // matches. Without it, keys a|b would split the surrounding pattern in two at the bar.
    const std::string K = "`(?:" + keys + ")`";
    const std::string N = "[0-9]+";
    // The short alternative for a bracket comes before the longer "or a literal" one. That order
    // is harmless: regex_match must consume the whole text, so it backtracks to the longer one
    // when the short one leaves a rest.
    const std::string token =
        "(?:<uninitialized>|true literal|false literal|null literal|string literal|number literal"
        "|'\\['|'\\{'|'\\]'|'\\}'|':'|','|<parse error>|end of input|'\\[', '\\{', or a literal|unknown token)";
    // The wording is that of nlohmann's lexer and has no place for its "last read" excerpt, which
    // would quote the body. Backslashes are escaped twice, for C++ and for the regex: four in the
    // source match one in the message.
    const std::string lexer =
        "(?:invalid string: ill-formed UTF-8 byte"
        "|invalid string: missing closing quote"
        "|invalid string: '\\\\u' must be followed by 4 hex digits"
        "|invalid string: surrogate U\\+D800\\.\\.U\\+DBFF must be followed by U\\+DC00\\.\\.U\\+DFFF"
        "|invalid string: surrogate U\\+DC00\\.\\.U\\+DFFF must follow U\\+D800\\.\\.U\\+DBFF"
        "|invalid string: forbidden character after backslash"
        "|invalid string: control character U\\+00[01][0-9A-F] \\([A-Z0-9]{2,3}\\) must be escaped to "
        "\\\\u00[01][0-9A-F](?: or \\\\[btnfr])?"
        "|invalid comment; missing closing '\\*/'"
        "|invalid comment; expecting '/' or '\\*' after '/'"
        "|invalid number; expected digit after '-'"
        "|invalid number; expected digit after '\\.'"
        "|invalid number; expected '\\+', '-', or digit after exponent"
        "|invalid number; expected digit after exponent sign"
        "|invalid literal"
        "|invalid BOM; must be 0xEF 0xBB 0xBF if given)";
    // A new or reworded reader message needs its form here, or the first input that triggers it
    // stops the run.
    const std::string forms[] = {
        "null for the required field " + K,
        "unknown variant for " + K,
        "unexpected binary value",
        "duplicate field " + K,
        "missing field " + K,
        "invalid length " + N + ", expected " + N + " elements",
        "invalid length, expected " + N + " elements",
        "invalid type for " + K +
            ", expected (?:a string|a boolean|an unsigned 64-bit integer|an enumeration value|a signed 32-bit "
            "integer|a list of strings|an object|a list of objects|a value)",
        "invalid element type in " + K,
        "null element in " + K,
        "invalid value for " + K + ", expected an integer from -2147483648 to 2147483647",
        "invalid enumeration object for " + K + ", expected a single variant name with null",
        "nesting deeper than 127 levels",
        "expected a JSON object or array",
        "unexpected value",
        "invalid value for " + K + ", expected an integer from 0 to 18446744073709551615",
        "byte-order mark before the JSON text",
        "unreadable JSON text",
        "number out of range at byte " + N,
        "malformed JSON at byte " + N,
        "parse error(?: at line " + N + ", column " + N + "| at byte " + N + ")?: syntax error "
            "(?:while parsing (?:value|object key|object separator|object|array) )?- "
            "(?:unexpected " + token + "(?:; expected " + token + ")?|" + lexer + ")",
    };
    // Wrapping each form in a group keeps a | inside it from joining the alternation between
    // forms: x and y become (?:x)|(?:y).
    std::string all;
    for (const auto& form : forms) all += (all.empty() ? "" : "|") + ("(?:" + form + ")");
    return all;
}

// Lets value_json and collect_keys branch on lists at compile time; the specialisation below turns
// it true for std::vector.
template <class V>
inline constexpr bool is_vector_v = false;
template <class V>
inline constexpr bool is_vector_v<std::vector<V>> = true;

// The keys of a record and of the records nested in it.
template <class T>
void collect_keys(std::string& keys) {
    // Nested records append to the same string, so an outer key a and a nested key b give a|b. The
    // recursion follows types, not values, so a record that contained itself, even through a list,
    // would never finish.
    record::for_each_field<T>([&](const auto& entry) {
        keys += (keys.empty() ? "" : "|") + std::string(entry.key);  // keys are plain words
        using V = record::value_type_t<typename std::decay_t<decltype(entry)>::member_type>;
        if constexpr (record::Tabled<V>) collect_keys<V>(keys);
        if constexpr (is_vector_v<V>) {
            if constexpr (record::Tabled<typename V::value_type>) collect_keys<typename V::value_type>(keys);
        }
    });
}

template <class T>
const std::regex& description_regex() {
    // Built on the first failure for this record type and then reused, since compiling so large a
    // pattern for every input would be slow.
    static const std::regex re = [] {
        std::string keys;
        collect_keys<T>(keys);
        return std::regex(description_pattern(keys));
    }();
    return re;
}

// Declared ahead because value_json and record_json call each other, and argument-dependent lookup
// would not find this one for records of other namespaces.
template <class T>
nlohmann::json record_json(const T& r, bool as_array);

template <class V>
nlohmann::json value_json(const V& v, bool enum_as_object) {
    if constexpr (std::is_enum_v<V>) {
        // The enumeration's numeric value is the index into its name table, so the values must
        // count up from 0 in table order. The V{} argument selects the table by type; v itself
        // only supplies the index.
        const std::string name(json_enum_names(V{})[static_cast<std::size_t>(v)]);
        if (enum_as_object) return nlohmann::json::object({{name, nullptr}});
        return name;
    } else if constexpr (record::Tabled<V>) {
        // The flag changes its meaning here: it is passed on as as_array, so records written as
        // arrays also carry their enumerations as objects.
        return record_json(v, enum_as_object);
    } else if constexpr (is_vector_v<V>) {
        // Starts as an array because a default json value is null, and an empty list would then be
        // written as null instead of [].
        nlohmann::json list = nlohmann::json::array();
        for (const auto& item : v) list.push_back(value_json(item, enum_as_object));
        return list;
    } else {
        return v;
    }
}

// The record as a JSON body: an object (absent members left out) or an array
// (absent members as null); nested records take the same form.
template <class T>
std::string write_back(const T& r, bool as_array) {
    // dump() throws on a string that is not UTF-8, so a reader that let such a string through
    // would end the run here.
    return record_json(r, as_array).dump();
}

template <class T>
nlohmann::json record_json(const T& r, bool as_array) {
    // The kind is set up front so that a record with no members present still gives {} and not
    // null.
    nlohmann::json out = as_array ? nlohmann::json::array() : nlohmann::json::object();
    record::for_each_field<T>([&](const auto& entry) {
        const auto& member = r.*entry.member;
        using Member = std::decay_t<decltype(member)>;
        if constexpr (record::is_optional_v<Member>) {
            if (!member) {
                // Array elements are matched by position, so an absent member needs a placeholder:
                // 1, absent, 3 becomes [1,null,3], while the object form simply has no such key.
                if (as_array) out.push_back(nullptr);
                return;
            }
            auto v = value_json(*member, as_array);
            // push_back returns void, so the assignment is cast to void to give both branches of
            // the conditional the same type.
            as_array ? out.push_back(std::move(v)) : void(out[std::string(entry.key)] = std::move(v));
        } else {
            auto v = value_json(member, as_array);
            as_array ? out.push_back(std::move(v)) : void(out[std::string(entry.key)] = std::move(v));
        }
    });
    return out;
}

// Compares member by member, so T itself needs no operator==, but its members' types do, nested
// records included.
template <class T>
bool same_record(const T& a, const T& b) {
    return record::for_each_field<T>([&](const auto& entry) { return a.*entry.member == b.*entry.member; });
}

// T cannot be deduced from the arguments, so the caller names it; it must be the record that read
// returns, as it also selects the allowed keys.
template <class T, class Read>
void check(std::string_view body, Read read) {
    auto result = read(body);
    if (!result) {
        VRK_FUZZ_CHECK(!result.error().empty());
        // Matching the whole text matters: a search would accept a known form with body text
        // attached.
        if (!std::regex_match(result.error(), description_regex<T>())) {
            std::fprintf(stderr, "unexpected failure description: %s\n", result.error().c_str());
            // The negated literal is false, so this aborts and shows the sentence as the failed
            // condition; the description is printed before it because the macro cannot show it.
            VRK_FUZZ_CHECK(!"failure description has a known form");
        }
        return;
    }
    // This holds in one direction only: valid JSON may still be refused, for example for a missing
    // field.
    VRK_FUZZ_CHECK(nlohmann::json::accept(body));
    for (bool as_array : {false, true}) {
        const std::string again = write_back(*result, as_array);
        auto reread = read(again);
        // Must come before the comparison, which dereferences reread.
        VRK_FUZZ_CHECK(reread.has_value());
        VRK_FUZZ_CHECK(same_record(*result, *reread));
    }
}

// Gives the records read through the generic reader the same callable shape as the gen_api
// functions.
template <class T>
auto reader_of() {
    return [](std::string_view body) { return json::read_record<T>(body); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no record to pick; a single byte is valid and tests the empty
    // body.
    if (size == 0) return 0;
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    using namespace vrk::modules::mod_relo;
    // The modulus must equal the number of cases: byte 65 gives 65 % 16 = 1, the second record.
    // Changing it or reordering the cases makes saved inputs test other records.
    switch (data[0] % 16) {
        case 0: check<gen_api::VerifyPinRequest>(body, gen_api::read_verify_pin_request); break;
        case 1: check<gen_api::GetPinTryCounterRequest>(body, gen_api::read_get_pin_try_counter_request); break;
        case 2: check<gen_api::ChangePinRequest>(body, gen_api::read_change_pin_request); break;
        case 3: check<gen_api::ResetPinRequest>(body, gen_api::read_reset_pin_request); break;
        case 4: check<gen_api::SignRequest>(body, gen_api::read_sign_request); break;
        case 5: check<gen_api::ValidateSignatureRequest>(body, gen_api::read_validate_signature_request); break;
        case 6: check<gen_api::AuthenticationRequest>(body, gen_api::read_authentication_request); break;
        case 7: check<api::EncryptDataRequest>(body, reader_of<api::EncryptDataRequest>()); break;
        case 8: check<api::DecryptDataRequest>(body, reader_of<api::DecryptDataRequest>()); break;
        case 9: check<security::DsAuthClaims>(body, reader_of<security::DsAuthClaims>()); break;
        case 10: check<OpenSessionRequest>(body, reader_of<OpenSessionRequest>()); break;
        case 11: check<CcidRequest>(body, reader_of<CcidRequest>()); break;
        case 12: check<CommandsRequest>(body, reader_of<CommandsRequest>()); break;
        case 13: check<ApduRequest>(body, reader_of<ApduRequest>()); break;
        case 14: check<ApdusRequest>(body, reader_of<ApdusRequest>()); break;
        case 15: check<CloseSessionRequest>(body, reader_of<CloseSessionRequest>()); break;
    }
    // Refused bodies return 0 as well, so libFuzzer may keep them in the corpus.
    return 0;
}
