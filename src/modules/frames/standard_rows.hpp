// The standard rows every token module serves, written once: each row's field
// name (TokenRow, the TokenRows field), method, tail and route name. The
// table's order is the standard registration order (the PKCS#11 vendors',
// Airbus'). A module's route set (token_route_set.hpp) takes method, path and
// name from here; a module only says what differs.
//
// A row's path is "/modules/<name>/apps/token/<tail>".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// ROW(field, method, tail, route name), in the standard registration order.
#define VRK_TOKEN_ROWS(ROW)                                                                                    \
    ROW(all_data, "GET", "readers/{reader_id}/all-data", "read_all_data")                                      \
    ROW(address, "GET", "readers/{reader_id}/address", "read_address")                                         \
    ROW(picture, "GET", "readers/{reader_id}/picture", "read_picture")                                         \
    ROW(biometric, "GET", "readers/{reader_id}/biometric", "read_biometric")                                   \
    ROW(info, "GET", "readers/{reader_id}/info", "read_token_info")                                            \
    ROW(version, "GET", "readers/{reader_id}/version", "read_version")                                         \
    ROW(reset_bulk_pin, "GET", "reset-bulk-pin", "get_reset_bulk_pin")                                         \
    ROW(authentication, "GET", "readers/{reader_id}/authentication-cert", "read_authentication_certificate")   \
    ROW(non_repudiation, "GET", "readers/{reader_id}/nonrepudiation-cert", "read_non_repudiation_certificate") \
    ROW(issuer, "GET", "readers/{reader_id}/issuer-cert", "read_issuer_certificate")                           \
    ROW(root, "GET", "readers/{reader_id}/root-cert", "read_root_certificate")                                 \
    ROW(intermediate, "GET", "readers/{reader_id}/intermediate-certs", "read_intermediate_certificate")        \
    ROW(encryption, "GET", "readers/{reader_id}/encryption-cert", "read_encryption_certificate")               \
    ROW(cert_list, "GET", "readers/{reader_id}/cert-list", "read_all_certs")                                   \
    ROW(verify_pin, "POST", "readers/{reader_id}/verify-pin", "post_verify_pin")                               \
    ROW(sign, "POST", "readers/{reader_id}/sign", "post_sign")                                                 \
    ROW(sign_raw, "POST", "readers/{reader_id}/sign_raw", "post_sign_raw")                                     \
    ROW(validate, "POST", "readers/{reader_id}/validate", "post_validate_signature")                           \
    ROW(authenticate, "POST", "readers/{reader_id}/authenticate", "post_authenticate")                         \
    ROW(supported_algorithms, "GET", "readers/{reader_id}/supported-algorithms", "read_supported_algorithms")  \
    ROW(change_pin, "POST", "readers/{reader_id}/change-pin", "post_change_pin")                               \
    ROW(reset_pin, "POST", "readers/{reader_id}/reset-pin", "post_reset_pin")                                  \
    ROW(pin_counter, "POST", "readers/{reader_id}/pin-counter", "post_pin_counter")

namespace vrk::modules::frames {

enum class TokenRow {
#define VRK_TOKEN_ROW_KIND(field, method, tail, name) field,
    VRK_TOKEN_ROWS(VRK_TOKEN_ROW_KIND)
#undef VRK_TOKEN_ROW_KIND
};

// What every module's row of a kind shares.
struct StandardRow {
    std::string_view method;
    std::string_view tail;
    // The route name and span name, unless the module names the row its own way.
    std::string_view name;
};

inline constexpr StandardRow kStandardRows[] = {
#define VRK_TOKEN_ROW_STANDARD(field, method, tail, name) {method, tail, name},
    VRK_TOKEN_ROWS(VRK_TOKEN_ROW_STANDARD)
#undef VRK_TOKEN_ROW_STANDARD
};
inline constexpr std::size_t kTokenRowCount = std::size(kStandardRows);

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
