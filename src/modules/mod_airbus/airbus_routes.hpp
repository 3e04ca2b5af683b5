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
#include "modules/frames/token_paths.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/mod_airbus/airbus.hpp"

namespace vrk::modules::mod_airbus {

// The INFO texts of the reads the token does not offer.
inline constexpr std::string_view kAllDataUnsupported = "read_all_data unsupported";
inline constexpr std::string_view kAddressUnsupported = "read_address unsupported";
inline constexpr std::string_view kPictureUnsupported = "read_picture unsupported";
inline constexpr std::string_view kBiometricUnsupported = "biometric unsupported";
inline constexpr std::string_view kIntermediateUnsupported = "intermediate certificate unsupported";

namespace rows {
using frames::card_route;
using frames::Counted;
using frames::SignInput;
using frames::unsupported_read_route;
using frames::unsupported_route;
using gen_api::VerifyPinRequest;
using P = AirbusPackage;
namespace steps = frames::token_service;
inline constexpr const frames::TokenModule& T = airbus::kAirbus;
inline constexpr const frames::CardModule& C = airbus::kAirbusCard;
// The signing core's options: "Cached pin: true|false" at INFO.
inline constexpr const frames::SignOptions& kSigning = steps::kCachedPinAtInfo;
// The full path of a row from its tail.
template <const std::string_view& Tail>
inline constexpr std::string_view path = frames::token_path<AirbusPackage::kName, Tail>;
}  // namespace rows

inline constexpr gen_api::Route kRoutes[] = {
    rows::unsupported_read_route<rows::T, kAllDataUnsupported>(
        "GET", rows::path<frames::tails::all_data>, "read_all_data"),
    rows::unsupported_read_route<rows::T, kAddressUnsupported>(
        "GET", rows::path<frames::tails::address>, "read_address"),
    rows::unsupported_read_route<rows::T, kPictureUnsupported>(
        "GET", rows::path<frames::tails::picture>, "read_picture"),
    rows::unsupported_read_route<rows::T, kBiometricUnsupported>(
        "GET", rows::path<frames::tails::biometric>, "read_biometric"),
    frames::info_route<rows::T>("GET", rows::path<frames::tails::info>, "read_token_info"),
    frames::reset_bulk_pin_route(rows::path<frames::tails::reset_bulk_pin>, "get_reset_bulk_pin"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<airbus::kAuthenticationRead>>(
        "GET", rows::path<frames::tails::authentication>,
        "read_authentication_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<airbus::kSigningRead>>(
        "GET", rows::path<frames::tails::non_repudiation>,
        "read_non_repudiation_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<airbus::kIssuerRead>>(
        "GET", rows::path<frames::tails::issuer>, "read_issuer_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<airbus::kRootRead>>(
        "GET", rows::path<frames::tails::root>, "read_root_certificate"),
    rows::unsupported_read_route<rows::T, kIntermediateUnsupported>(
        "GET", rows::path<frames::tails::intermediate>, "read_intermediate_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &rows::steps::all_certs_step<airbus::kCertificateKinds>>(
        "GET", rows::path<frames::tails::cert_list>, "read_all_certs"),
    rows::card_route<rows::C, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", rows::path<frames::tails::verify_pin>, "post_verify_pin"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::digest, rows::kSigning>(
        rows::path<frames::tails::sign>, "post_sign"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::raw_data, rows::kSigning>(
        rows::path<frames::tails::sign_raw>, "post_sign_raw"),
    rows::card_route<rows::C, rows::Counted::authenticate, &rows::steps::authenticate_step<rows::P>>(
        "POST", rows::path<frames::tails::authenticate>, "post_authenticate"),
    rows::card_route<rows::C, rows::Counted::read, rows::steps::supported_algorithms_step<rows::P>>(
        "GET", rows::path<frames::tails::supported_algorithms>, "read_supported_alogrithms"),
    rows::unsupported_route<rows::VerifyPinRequest>(
        "POST", rows::path<frames::tails::change_pin>, "post_change_pin"),
    rows::unsupported_route<rows::VerifyPinRequest>(
        "POST", rows::path<frames::tails::reset_pin>, "post_reset_pin"),
    rows::unsupported_route<rows::VerifyPinRequest>(
        "POST", rows::path<frames::tails::pin_counter>, "post_pin_counter"),
};

inline constexpr gen_api::Module kModule = frames::token_module(airbus::kAirbus, kRoutes);

}  // namespace vrk::modules::mod_airbus
