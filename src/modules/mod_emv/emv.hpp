// The EMV payment card module: its card module descriptors, its typed methods
// and its six routes under "/modules/emv/apps/payment", on the
// payment-card shape (payment_card.hpp) and the card route frame.
//
//   application-data                   EmvApplicationData
//   {aid}/icc-cert, {aid}/issuer-cert  CertificatesResponse with one certificate
//                                      (the line names the AID)
//   {aid}/cert-list                    AllCertificatesResponse, query "filter"
//   verify-pin                         VerifyPinResponse; a card without ATR is
//                                      served (no line)
//   data                               EmvApplications
//
// The module spans its lookup and its conversions as well as its card calls.
#pragma once

#include <string_view>

#include "commons/module_names.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_emv/payment_card.hpp"
#include "modules/mod_grpc/methods/emv.hpp"

namespace vrk::modules::mod_emv {

namespace emv {

// The read routes: a card without ATR is CardNotPresent.
inline constexpr frames::CardModule kEmvModule{.name = commons::module_names::kEmv,
                                               .target = "vrk_api::modules::mod_emv::emv",
                                               .lookup = {.no_atr = VRKError::CardNotPresent}};
// verify-pin: a card without ATR goes on, without the "using reader" line.
inline constexpr frames::CardModule kEmvVerifyModule{.name = kEmvModule.name, .target = kEmvModule.target};

}  // namespace emv

// The descriptor as the card steps read it, and the typed methods.
struct Emv : frames::CardTraits<emv::kEmvModule> {
    using M = mod_grpc::methods::emv::G_Emv_Service;
};

// The module and its routes, made in emv.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_emv
