// The Airbus token module's twenty routes, inside "/v3" under
// "/modules/airbus/apps/token", in the order they are registered. A card row
// runs the card route frame: the reader lookup (airbus.hpp), "using reader",
// the card step, its count for "airbus", the signed answer.
//
//   all-data, address, picture, biometric, intermediate-certs
//                           NotSupported after their INFO line
//   info                    the fixed ModuleInfo, no card access
//   reset-bulk-pin          the token frame's bulk-PIN reset
//   authentication-cert, nonrepudiation-cert (the signing certificates),
//   issuer-cert, root-cert  CertificatesResponse: the reply's whole list; READ
//   cert-list               AllCertificatesResponse, query "filter"; READ
//   verify-pin              VerifyPinResponse; the body PIN always decrypted,
//                           the PIN choice without the cache; VERIFY_PIN
//   sign, sign_raw          the token frame's bulk-PIN signing core (INFO
//                           "Cached pin"); SIGN
//   authenticate            DataResponse; the PIN choice without the cache; AUTHENTICATE
//   supported-algorithms    AlgorithmReferencesResponse, the refs as received; READ
//   change-pin, reset-pin, pin-counter
//                           NotSupported once the body reads as a VerifyPinRequest
//
// There is no encryption-cert route: the encryption certificates are read by
// cert-list only.
#pragma once

#include <string_view>

#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/mod_airbus/airbus.hpp"

namespace vrk::modules::mod_airbus {

// The INFO texts of the reads the token does not offer.
inline constexpr std::string_view kAllDataUnsupported = "read_all_data unsupported";
inline constexpr std::string_view kAddressUnsupported = "read_address unsupported";
inline constexpr std::string_view kPictureUnsupported = "read_picture unsupported";
inline constexpr std::string_view kBiometricUnsupported = "biometric unsupported";
inline constexpr std::string_view kIntermediateUnsupported = "intermediate certificate unsupported";

namespace route_rows {
using frames::card_route;
using frames::Counted;
using frames::SignInput;
using frames::unsupported_read_route;
using frames::unsupported_route;
using gen_api::VerifyPinRequest;
inline constexpr const frames::TokenModule& T = airbus::kAirbus;
inline constexpr const frames::CardModule& C = airbus::kAirbusCard;
}  // namespace route_rows

inline constexpr gen_api::Route kRoutes[] = {
    route_rows::unsupported_read_route<route_rows::T, kAllDataUnsupported>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/all-data", "read_all_data"),
    route_rows::unsupported_read_route<route_rows::T, kAddressUnsupported>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/address", "read_address"),
    route_rows::unsupported_read_route<route_rows::T, kPictureUnsupported>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/picture", "read_picture"),
    route_rows::unsupported_read_route<route_rows::T, kBiometricUnsupported>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/biometric", "read_biometric"),
    frames::info_route<route_rows::T>("GET", "/modules/airbus/apps/token/readers/{reader_id}/info",
                                      "read_token_info"),
    frames::reset_bulk_pin_route("/modules/airbus/apps/token/reset-bulk-pin", "get_reset_bulk_pin"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::g_read_authentication_certificate>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/authentication-cert",
        "read_authentication_certificate"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::g_read_signing_certificate>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/nonrepudiation-cert",
        "read_non_repudiation_certificate"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::g_read_issuer_certificate>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/issuer-cert", "read_issuer_certificate"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::g_read_root_certificate>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/root-cert", "read_root_certificate"),
    route_rows::unsupported_read_route<route_rows::T, kIntermediateUnsupported>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/intermediate-certs", "read_intermediate_certificate"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::all_certs_step>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/cert-list", "read_all_certs"),
    route_rows::card_route<route_rows::C, route_rows::Counted::verify_pin, payment::verify_pin_step<AirbusPackage>>(
        "POST", "/modules/airbus/apps/token/readers/{reader_id}/verify-pin", "post_verify_pin"),
    frames::sign_route<route_rows::C, airbus::sign_step, route_rows::SignInput::digest, airbus::kAirbusSigning>(
        "/modules/airbus/apps/token/readers/{reader_id}/sign", "post_sign"),
    frames::sign_route<route_rows::C, airbus::sign_step, route_rows::SignInput::raw_data, airbus::kAirbusSigning>(
        "/modules/airbus/apps/token/readers/{reader_id}/sign_raw", "post_sign_raw"),
    route_rows::card_route<route_rows::C, route_rows::Counted::authenticate, airbus::authenticate_step>(
        "POST", "/modules/airbus/apps/token/readers/{reader_id}/authenticate", "post_authenticate"),
    route_rows::card_route<route_rows::C, route_rows::Counted::read, airbus::supported_algorithms_step>(
        "GET", "/modules/airbus/apps/token/readers/{reader_id}/supported-algorithms", "read_supported_alogrithms"),
    route_rows::unsupported_route<route_rows::VerifyPinRequest>(
        "POST", "/modules/airbus/apps/token/readers/{reader_id}/change-pin", "post_change_pin"),
    route_rows::unsupported_route<route_rows::VerifyPinRequest>(
        "POST", "/modules/airbus/apps/token/readers/{reader_id}/reset-pin", "post_reset_pin"),
    route_rows::unsupported_route<route_rows::VerifyPinRequest>(
        "POST", "/modules/airbus/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"),
};

inline constexpr gen_api::Module kModule = frames::token_module(airbus::kAirbus, kRoutes);

}  // namespace vrk::modules::mod_airbus
