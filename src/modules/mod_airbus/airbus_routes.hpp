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

// The module and its routes, made in airbus.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_airbus
