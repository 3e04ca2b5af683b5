// The standard rows every token module serves, written once: each row's kind
// (TokenRow, also the name of its TokenRows field), method, tail and route
// name. The table's order is the standard registration order (the PKCS#11
// vendors', Airbus'). A module's route set (token_route_set.hpp) takes method,
// path and name from here; a module only says what differs.
//
// A row's path is "/modules/<name>/apps/token/<tail>".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vrk::modules::frames {

// The kinds of the standard rows, in the standard registration order.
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

// What every module's row of a kind shares.
struct StandardRow {
    TokenRow kind;
    std::string_view method;
    std::string_view tail;
    // The route name and span name, unless the module names the row its own way.
    std::string_view name;
};

// One row per kind, in the kinds' order.
inline constexpr StandardRow kStandardRows[] = {
    {TokenRow::all_data, "GET", "readers/{reader_id}/all-data", "read_all_data"},
    {TokenRow::address, "GET", "readers/{reader_id}/address", "read_address"},
    {TokenRow::picture, "GET", "readers/{reader_id}/picture", "read_picture"},
    {TokenRow::biometric, "GET", "readers/{reader_id}/biometric", "read_biometric"},
    {TokenRow::info, "GET", "readers/{reader_id}/info", "read_token_info"},
    {TokenRow::version, "GET", "readers/{reader_id}/version", "read_version"},
    {TokenRow::reset_bulk_pin, "GET", "reset-bulk-pin", "get_reset_bulk_pin"},
    {TokenRow::authentication, "GET", "readers/{reader_id}/authentication-cert", "read_authentication_certificate"},
    {TokenRow::non_repudiation, "GET", "readers/{reader_id}/nonrepudiation-cert", "read_non_repudiation_certificate"},
    {TokenRow::issuer, "GET", "readers/{reader_id}/issuer-cert", "read_issuer_certificate"},
    {TokenRow::root, "GET", "readers/{reader_id}/root-cert", "read_root_certificate"},
    {TokenRow::intermediate, "GET", "readers/{reader_id}/intermediate-certs", "read_intermediate_certificate"},
    {TokenRow::encryption, "GET", "readers/{reader_id}/encryption-cert", "read_encryption_certificate"},
    {TokenRow::cert_list, "GET", "readers/{reader_id}/cert-list", "read_all_certs"},
    {TokenRow::verify_pin, "POST", "readers/{reader_id}/verify-pin", "post_verify_pin"},
    {TokenRow::sign, "POST", "readers/{reader_id}/sign", "post_sign"},
    {TokenRow::sign_raw, "POST", "readers/{reader_id}/sign_raw", "post_sign_raw"},
    {TokenRow::validate, "POST", "readers/{reader_id}/validate", "post_validate_signature"},
    {TokenRow::authenticate, "POST", "readers/{reader_id}/authenticate", "post_authenticate"},
    {TokenRow::supported_algorithms, "GET", "readers/{reader_id}/supported-algorithms", "read_supported_algorithms"},
    {TokenRow::change_pin, "POST", "readers/{reader_id}/change-pin", "post_change_pin"},
    {TokenRow::reset_pin, "POST", "readers/{reader_id}/reset-pin", "post_reset_pin"},
    {TokenRow::pin_counter, "POST", "readers/{reader_id}/pin-counter", "post_pin_counter"},
};
inline constexpr std::size_t kTokenRowCount = std::size(kStandardRows);
static_assert(
    [] {
        std::size_t i = 0;
        for (const StandardRow& row : kStandardRows) {
            if (static_cast<std::size_t>(row.kind) != i++) return false;
        }
        return i == static_cast<std::size_t>(TokenRow::pin_counter) + 1;
    }(),
    "the standard rows are one per kind, in the kinds' order");

constexpr const StandardRow& standard_row(TokenRow row) { return kStandardRows[static_cast<std::size_t>(row)]; }

namespace detail {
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
}  // namespace detail

}  // namespace vrk::modules::frames
