// The paths and the standard rows of a token module, built at compile time from
// the module's name: "/modules/<name>/apps/token/" and one of the standard tails.
//
//     frames::token_path<kJcop, frames::tails::address>
//
// is JCOP's address path: "/modules/jcop3/apps/token/" and the tail
// "readers/{reader_id}/address". A module names its rows by their tails; the
// prefix is never written out. The name is a text or a descriptor whose `name`
// is the path segment (a PKCS#11 vendor's: frames::token_path<M, tails::sign>).
//
// Every token module serves the same set of rows (TokenRow): each has its
// method, its tail and its route name (standard_row); the enumeration's order
// is the registration order of a module that keeps the standard one (the
// PKCS#11 vendors, Airbus). The route sets (pkcs11_frame.hpp, token_rows.hpp)
// take method, path and name from here; a module only says what differs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vrk::modules::frames {

namespace tails {
inline constexpr std::string_view all_data = "readers/{reader_id}/all-data";
inline constexpr std::string_view address = "readers/{reader_id}/address";
inline constexpr std::string_view picture = "readers/{reader_id}/picture";
inline constexpr std::string_view biometric = "readers/{reader_id}/biometric";
inline constexpr std::string_view cert_list = "readers/{reader_id}/cert-list";
inline constexpr std::string_view root = "readers/{reader_id}/root-cert";
inline constexpr std::string_view authentication = "readers/{reader_id}/authentication-cert";
inline constexpr std::string_view encryption = "readers/{reader_id}/encryption-cert";
inline constexpr std::string_view non_repudiation = "readers/{reader_id}/nonrepudiation-cert";
inline constexpr std::string_view intermediate = "readers/{reader_id}/intermediate-certs";
inline constexpr std::string_view issuer = "readers/{reader_id}/issuer-cert";
inline constexpr std::string_view info = "readers/{reader_id}/info";
inline constexpr std::string_view version = "readers/{reader_id}/version";
inline constexpr std::string_view supported_algorithms = "readers/{reader_id}/supported-algorithms";
inline constexpr std::string_view verify_pin = "readers/{reader_id}/verify-pin";
inline constexpr std::string_view sign = "readers/{reader_id}/sign";
inline constexpr std::string_view sign_raw = "readers/{reader_id}/sign_raw";
inline constexpr std::string_view authenticate = "readers/{reader_id}/authenticate";
inline constexpr std::string_view change_pin = "readers/{reader_id}/change-pin";
inline constexpr std::string_view reset_pin = "readers/{reader_id}/reset-pin";
inline constexpr std::string_view pin_counter = "readers/{reader_id}/pin-counter";
inline constexpr std::string_view validate = "readers/{reader_id}/validate";
inline constexpr std::string_view reset_bulk_pin = "reset-bulk-pin";
}  // namespace tails

// The standard rows of a token module, in the standard registration order.
enum class TokenRow {
    all_data,
    address,
    picture,
    biometric,
    info,
    version,
    reset_bulk_pin,
    authentication,
    non_repudiation,
    issuer,
    root,
    intermediate,
    encryption,
    cert_list,
    verify_pin,
    sign,
    sign_raw,
    validate,
    authenticate,
    supported_algorithms,
    change_pin,
    reset_pin,
    pin_counter,
};
inline constexpr std::size_t kTokenRowCount = static_cast<std::size_t>(TokenRow::pin_counter) + 1;

// What every module's row of a kind shares.
struct StandardRow {
    std::string_view method;
    const std::string_view& tail;
    // The route name and span name, unless the module names the row its own way.
    std::string_view name;
};

constexpr StandardRow standard_row(TokenRow row) {
    switch (row) {
        case TokenRow::all_data: return {"GET", tails::all_data, "read_all_data"};
        case TokenRow::address: return {"GET", tails::address, "read_address"};
        case TokenRow::picture: return {"GET", tails::picture, "read_picture"};
        case TokenRow::biometric: return {"GET", tails::biometric, "read_biometric"};
        case TokenRow::info: return {"GET", tails::info, "read_token_info"};
        case TokenRow::version: return {"GET", tails::version, "read_version"};
        case TokenRow::reset_bulk_pin: return {"GET", tails::reset_bulk_pin, "get_reset_bulk_pin"};
        case TokenRow::authentication: return {"GET", tails::authentication, "read_authentication_certificate"};
        case TokenRow::non_repudiation: return {"GET", tails::non_repudiation, "read_non_repudiation_certificate"};
        case TokenRow::issuer: return {"GET", tails::issuer, "read_issuer_certificate"};
        case TokenRow::root: return {"GET", tails::root, "read_root_certificate"};
        case TokenRow::intermediate: return {"GET", tails::intermediate, "read_intermediate_certificate"};
        case TokenRow::encryption: return {"GET", tails::encryption, "read_encryption_certificate"};
        case TokenRow::cert_list: return {"GET", tails::cert_list, "read_all_certs"};
        case TokenRow::verify_pin: return {"POST", tails::verify_pin, "post_verify_pin"};
        case TokenRow::sign: return {"POST", tails::sign, "post_sign"};
        case TokenRow::sign_raw: return {"POST", tails::sign_raw, "post_sign_raw"};
        case TokenRow::validate: return {"POST", tails::validate, "post_validate_signature"};
        case TokenRow::authenticate: return {"POST", tails::authenticate, "post_authenticate"};
        case TokenRow::supported_algorithms:
            return {"GET", tails::supported_algorithms, "read_supported_algorithms"};
        case TokenRow::change_pin: return {"POST", tails::change_pin, "post_change_pin"};
        case TokenRow::reset_pin: return {"POST", tails::reset_pin, "post_reset_pin"};
        case TokenRow::pin_counter: return {"POST", tails::pin_counter, "post_pin_counter"};
    }
    return {"GET", tails::info, ""};
}

namespace detail {
template <const auto& Named>
constexpr std::string_view path_name() {
    if constexpr (requires { Named.name; }) {
        return Named.name;
    } else {
        return Named;
    }
}

// "/modules/<name>/apps/token/<tail>" as a fixed array of N characters.
template <std::size_t N>
constexpr std::array<char, N> token_path_text(std::string_view name, std::string_view tail) {
    constexpr std::string_view head = "/modules/";
    constexpr std::string_view middle = "/apps/token/";
    std::array<char, N> text{};
    auto out = std::copy(head.begin(), head.end(), text.begin());
    out = std::copy(name.begin(), name.end(), out);
    out = std::copy(middle.begin(), middle.end(), out);
    std::copy(tail.begin(), tail.end(), out);
    return text;
}
constexpr std::size_t token_path_size(std::string_view name, std::string_view tail) {
    return std::string_view("/modules/").size() + name.size() + std::string_view("/apps/token/").size() + tail.size();
}

template <const auto& Named, const std::string_view& Tail>
struct TokenPathText {
    static constexpr std::string_view kName = path_name<Named>();
    static constexpr auto kText = token_path_text<token_path_size(kName, Tail)>(kName, Tail);
};
}  // namespace detail

template <const auto& Named, const std::string_view& Tail>
inline constexpr std::string_view token_path{detail::TokenPathText<Named, Tail>::kText.data(),
                                             detail::TokenPathText<Named, Tail>::kText.size()};

// The path of a standard row.
template <const auto& Named, TokenRow Row>
inline constexpr std::string_view row_path = token_path<Named, standard_row(Row).tail>;

}  // namespace vrk::modules::frames
