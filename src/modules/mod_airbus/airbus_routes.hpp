// The Airbus token module's twenty routes, inside "/v3" under
// "/modules/airbus/apps/token", in the standard order (frames::TokenRow). A card row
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

// The rows in the standard order.
inline constexpr frames::TokenRows kRows{
    .all_data = frames::unsupported_read("read_all_data unsupported"),
    .address = frames::unsupported_read("read_address unsupported"),
    .picture = frames::unsupported_read("read_picture unsupported"),
    .biometric = frames::unsupported_read("biometric unsupported"),
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication = frames::read_row<airbus::kAuthenticationRead>,
    .non_repudiation = frames::read_row<airbus::kSigningRead>,
    .issuer = frames::read_row<airbus::kIssuerRead>,
    .root = frames::read_row<airbus::kRootRead>,
    .intermediate = frames::unsupported_read("intermediate certificate unsupported"),
    .cert_list = frames::card_row<frames::Counted::read, &airbus::steps::all_certs_step<airbus::kCertificateKinds>>,
    .verify_pin = frames::card_row<frames::Counted::verify_pin, &frames::verify_pin_step<Airbus>>,
    .sign = frames::sign_row<&airbus::steps::sign_step<Airbus>, airbus::steps::kCachedPinAtInfo>,
    .sign_raw = frames::sign_row<&airbus::steps::sign_step<Airbus>, airbus::steps::kCachedPinAtInfo>,
    .authenticate = frames::card_row<frames::Counted::authenticate, &airbus::steps::authenticate_step<Airbus>>,
    .supported_algorithms =
        frames::read_row<airbus::steps::kSupportedAlgorithms<Airbus>>.named("read_supported_alogrithms"),
    .change_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .reset_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .pin_counter = frames::unsupported<gen_api::VerifyPinRequest>,
};

inline constexpr auto kRoutes = frames::token_routes<kAirbus, kRows>();
inline constexpr gen_api::Module kModule = frames::card_module(kAirbus, kRoutes);

}  // namespace vrk::modules::mod_airbus
