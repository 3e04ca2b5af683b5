// The paths of a token module's routes, built at compile time from the module's
// name: "/modules/<name>/apps/token/" and one of the standard tails.
//
//     frames::token_path<JcopPackage::kName, frames::tails::address>
//
// is JCOP's address path: "/modules/jcop3/apps/token/" and the tail
// "readers/{reader_id}/address". A module names its rows by their tails; the
// prefix is never written out. The name is a text or a descriptor whose `name`
// is the path segment (a PKCS#11 vendor's: frames::token_path<M, tails::sign>).
#pragma once

#include <algorithm>
#include <array>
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

namespace detail {
template <const auto& Named>
constexpr std::string_view path_name() {
    if constexpr (requires { Named.name; }) {
        return Named.name;
    } else {
        return Named;
    }
}

template <const auto& Named, const std::string_view& Tail>
struct TokenPathText {
    static constexpr std::string_view kHead = "/modules/";
    static constexpr std::string_view kMiddle = "/apps/token/";
    static constexpr std::string_view kName = path_name<Named>();
    static constexpr auto kText = [] {
        std::array<char, kHead.size() + kName.size() + kMiddle.size() + Tail.size()> text{};
        auto out = std::copy(kHead.begin(), kHead.end(), text.begin());
        out = std::copy(kName.begin(), kName.end(), out);
        out = std::copy(kMiddle.begin(), kMiddle.end(), out);
        std::copy(Tail.begin(), Tail.end(), out);
        return text;
    }();
};
}  // namespace detail

template <const auto& Named, const std::string_view& Tail>
inline constexpr std::string_view token_path{detail::TokenPathText<Named, Tail>::kText.data(),
                                             detail::TokenPathText<Named, Tail>::kText.size()};

}  // namespace vrk::modules::frames
