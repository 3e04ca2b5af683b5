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

#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_emv/payment_card.hpp"
#include "modules/mod_grpc/methods/emv.hpp"

namespace vrk::modules::mod_emv {

namespace emv {

// The read routes: a card without ATR is CardNotPresent.
inline constexpr frames::CardModule kEmvModule{.name = "emv",
                                               .target = "vrk_api::modules::mod_emv::emv",
                                               .lookup = {.no_atr = VRKError::CardNotPresent}};
// verify-pin: a card without ATR goes on, without the "using reader" line.
inline constexpr frames::CardModule kEmvVerifyModule{.name = kEmvModule.name, .target = kEmvModule.target};

}  // namespace emv

// The descriptor as the card steps read it, and the typed methods.
struct Emv : frames::CardTraits<emv::kEmvModule> {
    struct M {
        static constexpr const auto& readData = mod_grpc::methods::emv::readData;
        static constexpr const auto& readApplicationData = mod_grpc::methods::emv::readApplicationData;
        static constexpr const auto& readIssuerCertificate = mod_grpc::methods::emv::readIssuerCertificate;
        static constexpr const auto& readICCCertificate = mod_grpc::methods::emv::readICCCertificate;
        static constexpr const auto& verifyPin = mod_grpc::methods::emv::verifyPin;
    };
};

namespace rows {
using frames::card_route;
using frames::Counted;
using P = Emv;
inline constexpr const frames::CardModule& E = emv::kEmvModule;
inline constexpr const frames::CardModule& V = emv::kEmvVerifyModule;
}  // namespace rows

inline constexpr gen_api::Route kRoutes[] = {
    rows::card_route<rows::E, rows::Counted::read, payment::application_data_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/readers/{reader_id}/application-data", "get_application_data"),
    rows::card_route<rows::E, rows::Counted::read, &payment::icc_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/icc-cert", "get_icc_cert"),
    rows::card_route<rows::E, rows::Counted::read, &payment::issuer_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/issuer-cert", "get_issuer_cert"),
    rows::card_route<rows::E, rows::Counted::read, &payment::cert_list_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/cert-list", "get_cert_list"),
    rows::card_route<rows::V, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", "/modules/emv/apps/payment/readers/{reader_id}/verify-pin", "post_verify_pin"),
    rows::card_route<rows::E, rows::Counted::read, payment::data_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/readers/{reader_id}/data", "get_data"),
};

inline constexpr gen_api::Module kModule = frames::card_module(emv::kEmvModule, kRoutes);

}  // namespace vrk::modules::mod_emv
