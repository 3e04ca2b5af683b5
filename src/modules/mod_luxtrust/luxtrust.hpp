// The LuxTrust token module: its package descriptor, its card module
// descriptor and its 21 routes under "/modules/luxtrust/apps/token", in the
// order they are registered. The card rows run the card route frame (reader
// lookup: an unlisted reader and a reader without card ReaderError, a card
// without ATR CardNotPresent; "using reader"; the card call; the count for
// "luxtrust"; the signed answer).
//
//   reset-bulk-pin            the bulk-PIN reset
//   biometric, picture, address, all-data, encryption-cert, issuer-cert,
//   intermediate-certs        NotSupported, no line, no body read
//   root-cert                 {"certificates":[...]}: every root certificate,
//                             untrimmed; {} for none
//   authentication-cert, nonrepudiation-cert (readSigningCertificate)
//                             {"certificates":[one record]}, trimmed
//   cert-list                 root, authentication, signing certificate as
//                             "filter" selects; one READ count
//   info                      {"module":{"name":"luxtrust","isHashedByToken":false},"infoType":"Token"}
//   change-pin, reset-pin, pin-counter   the body read as ChangePinRequest,
//                             ResetPinRequest, GetPinTryCounterRequest, then
//                             NotSupported without a line
//   supported-algorithms      {"ref":[...]} unchanged
//   verify-pin                verifyPin; the body's PIN always decrypted
//   sign, sign_raw            the bulk-PIN signing core, no "Cached pin" line;
//                             fields 1 to 4; a reply without data: {"data":""}
//   authenticate              fields 1 to 4, no lock
//
// A certificate reply's error part fails the read: its code through
// map_go_error_code, ReaderError without one.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "luxtrust.pb.h"
#include "modules/frames/token_paths.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"

namespace vrk::modules::mod_luxtrust {

struct LuxTrustPackage {
    static constexpr std::string_view kName = "luxtrust";
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_luxtrust::luxtrust";
    static constexpr bool kSpans = false;
    static constexpr bool kEmptySignature = true;
    static constexpr std::string_view kVerifyCallSpan = "g_verify_pin";
    struct M {
        static constexpr const auto& readAuthenticationCertificate =
            mod_grpc::methods::luxtrust::readAuthenticationCertificate;
        static constexpr const auto& readSigningCertificate = mod_grpc::methods::luxtrust::readSigningCertificate;
        static constexpr const auto& readRootCertificate = mod_grpc::methods::luxtrust::readRootCertificate;
        static constexpr const auto& getSupportedAlgorithmReferences =
            mod_grpc::methods::luxtrust::getSupportedAlgorithmReferences;
        static constexpr const auto& verifyPin = mod_grpc::methods::luxtrust::verifyPin;
        static constexpr const auto& sign = mod_grpc::methods::luxtrust::sign;
        static constexpr const auto& authenticate = mod_grpc::methods::luxtrust::authenticate;
    };
};

namespace luxtrust {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

inline constexpr frames::CardModule kLuxTrustCard{.name = LuxTrustPackage::kName,
                                                  .target = LuxTrustPackage::kTarget,
                                                  .lookup = {.no_atr = VRKError::CardNotPresent},
                                                  .lookup_span = LuxTrustPackage::kSpans};
inline constexpr frames::TokenModule kLuxTrust{kLuxTrustCard, false};
inline constexpr frames::SignOptions kLuxTrustSigning{.logs_cached_pin = false};

// A certificate reply: its error part fails (see above); else a list of one
// record whose "certificate" is `data` trimmed (absent without it).
Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply);
// The root certificates: the error part fails likewise; else one record per
// element, untrimmed, in their order; none: no list.
Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply);

// The three certificate reads (frames::read_step).
inline constexpr frames::CardRead kAuthenticationRead{
    LuxTrustPackage::kTarget, "g_read_authentication_certificate", LuxTrustPackage::M::readAuthenticationCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kNonRepudiationRead{
    LuxTrustPackage::kTarget, "g_read_non_repudiation_certificate", LuxTrustPackage::M::readSigningCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kRootRead{
    LuxTrustPackage::kTarget, "g_read_root_certificates", LuxTrustPackage::M::readRootCertificate,
    frames::reader_request, &to_root_certificates};

// cert-list: "rootCertificate", "authenticationCertificate",
// "nonRepudiationCertificate", read in this order.
inline constexpr steps::CertificateKinds<3> kCertificateKinds{{
    {{"rootCertificate"},
     &steps::certificates_into<kRootRead, &All::root_certificate>},
    {{"authenticationCertificate"},
     &steps::certificates_into<kAuthenticationRead, &All::authentication_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<kNonRepudiationRead, &All::non_repudiation_certificate>},
}};

}  // namespace luxtrust

namespace rows {
using frames::card_route;
using frames::Counted;
using frames::SignInput;
using frames::unsupported_route;
using P = LuxTrustPackage;
namespace steps = frames::token_service;
inline constexpr const frames::TokenModule& T = luxtrust::kLuxTrust;
inline constexpr const frames::CardModule& C = luxtrust::kLuxTrustCard;
// The full path of a row from its tail.
template <const std::string_view& Tail>
inline constexpr std::string_view path = frames::token_path<LuxTrustPackage::kName, Tail>;
}  // namespace rows

inline constexpr gen_api::Route kRoutes[] = {
    frames::reset_bulk_pin_route(rows::path<frames::tails::reset_bulk_pin>, "get_reset_bulk_pin"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::biometric>,
                                  "read_biometric"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::picture>, "read_picture"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::address>, "read_address"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::all_data>,
                                  "read_all_data"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<luxtrust::kRootRead>>(
        "GET", rows::path<frames::tails::root>, "read_root_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<luxtrust::kAuthenticationRead>>(
        "GET", rows::path<frames::tails::authentication>,
        "read_authentication_certificate"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::encryption>,
                                  "read_encryption_certificate"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::issuer>,
                                  "read_issuer_certificate"),
    rows::unsupported_route<void>("GET", rows::path<frames::tails::intermediate>,
                                  "read_intermediate_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<luxtrust::kNonRepudiationRead>>(
        "GET", rows::path<frames::tails::non_repudiation>,
        "read_non_repudiation_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &rows::steps::all_certs_step<luxtrust::kCertificateKinds>>(
        "GET", rows::path<frames::tails::cert_list>, "read_all_certs"),
    frames::info_route<rows::T>("GET", rows::path<frames::tails::info>, "read_token_info"),
    rows::unsupported_route<gen_api::ChangePinRequest>(
        "POST", rows::path<frames::tails::change_pin>, "post_change_pin"),
    rows::unsupported_route<gen_api::ResetPinRequest>(
        "POST", rows::path<frames::tails::reset_pin>, "post_reset_pin"),
    rows::unsupported_route<gen_api::GetPinTryCounterRequest>(
        "POST", rows::path<frames::tails::pin_counter>, "post_pin_counter"),
    rows::card_route<rows::C, rows::Counted::read, rows::steps::supported_algorithms_step<rows::P>>(
        "GET", rows::path<frames::tails::supported_algorithms>, "read_supported_alogrithms"),
    rows::card_route<rows::C, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", rows::path<frames::tails::verify_pin>, "post_verify_pin"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::digest, luxtrust::kLuxTrustSigning>(
        rows::path<frames::tails::sign>, "post_sign"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::raw_data,
                       luxtrust::kLuxTrustSigning>(rows::path<frames::tails::sign_raw>,
                                                   "post_sign_raw"),
    rows::card_route<rows::C, rows::Counted::authenticate, &rows::steps::authenticate_step<rows::P>>(
        "POST", rows::path<frames::tails::authenticate>, "post_authenticate"),
};

inline constexpr gen_api::Module kModule = frames::token_module(luxtrust::kLuxTrust, kRoutes);

}  // namespace vrk::modules::mod_luxtrust
