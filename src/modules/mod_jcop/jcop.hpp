// The JCOP token module: its package descriptor, its card module descriptor
// and its 20 routes under "/modules/jcop3/apps/token", in the order they are
// registered. The card rows run the card route frame (reader lookup: an
// unlisted reader and a reader without card ReaderError, a card without ATR
// CardNotPresent; "using reader"; the card call; the count for "jcop3"; the
// signed answer).
//
//   all-data, address, picture, biometric,      NotSupported after an INFO
//   intermediate-certs, root-cert               line of the row's own text
//   cert-list                 authentication, encryption, signing certificate
//                             as "filter" selects; one READ count
//   authentication-cert, encryption-cert, nonrepudiation-cert
//                             {"certificates":[one record]}: to_jcop_certificate
//                             (the reply's error part is never read)
//   info                      {"module":{"name":"jcop3","isHashedByToken":false},"infoType":"Token"}
//   supported-algorithms      {"ref":[...]} unchanged
//   verify-pin                verifyGlobalPin; the body's PIN always decrypted
//   sign, sign_raw            the bulk-PIN signing core, INFO "Cached pin: true|false";
//                             fields 1 to 5 (5 only with an "id")
//   authenticate              fields 1 to 5, no lock
//   change-pin, reset-pin, pin-counter   the body read as VerifyPinRequest,
//                             then NotSupported without a line
//   reset-bulk-pin            the bulk-PIN reset
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "jcop.pb.h"
#include "modules/frames/token_paths.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"

namespace vrk::modules::mod_jcop {

struct JcopPackage {
    static constexpr std::string_view kName = "jcop3";
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_jcop::jcop";
    static constexpr bool kSpans = true;
    static constexpr bool kEmptySignature = false;
    struct M {
        static constexpr const auto& readAuthenticationCertificate =
            mod_grpc::methods::jcop::readAuthenticationCertificate;
        static constexpr const auto& readEncryptionCertificate = mod_grpc::methods::jcop::readEncryptionCertificate;
        static constexpr const auto& readSigningCertificate = mod_grpc::methods::jcop::readSigningCertificate;
        static constexpr const auto& getSupportedAlgorithmReferences =
            mod_grpc::methods::jcop::getSupportedAlgorithmReferences;
        static constexpr const auto& verifyPin = mod_grpc::methods::jcop::verifyGlobalPin;
        static constexpr const auto& sign = mod_grpc::methods::jcop::sign;
        static constexpr const auto& authenticate = mod_grpc::methods::jcop::authenticate;
    };
};

namespace jcop {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

inline constexpr frames::CardModule kJcopCard{.name = JcopPackage::kName,
                                              .target = JcopPackage::kTarget,
                                              .lookup = {.no_atr = VRKError::CardNotPresent},
                                              .lookup_span = JcopPackage::kSpans};
inline constexpr frames::TokenModule kJcop{kJcopCard, false};

// A certificate reply: "certificate", "certificateType" and "id" trimmed, each
// absent when not sent; the error part is not read (steps::to_certificate_response).
commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply);

// The conversion of the three certificate reads: a list of the one record.
commons::CertificatesResponse to_jcop_certificates(const ::jcop::GoJcopCertificate& reply);

// The three certificate reads (frames::read_step).
inline constexpr frames::CardRead kAuthenticationRead{
    JcopPackage::kTarget, "g_read_authentication_certificate", JcopPackage::M::readAuthenticationCertificate,
    frames::reader_request, &to_jcop_certificates};
inline constexpr frames::CardRead kEncryptionRead{
    JcopPackage::kTarget, "g_read_encryption_certificate", JcopPackage::M::readEncryptionCertificate,
    frames::reader_request, &to_jcop_certificates};
inline constexpr frames::CardRead kSigningRead{
    JcopPackage::kTarget, "g_read_signing_certificate", JcopPackage::M::readSigningCertificate,
    frames::reader_request, &to_jcop_certificates};

// cert-list: "authenticationCertificate", "encryptionCertificate",
// "nonRepudiationCertificate", read in this order.
inline constexpr steps::CertificateKinds<3> kCertificateKinds{{
    {{"authenticationCertificate"},
     &steps::certificates_into<kAuthenticationRead, &All::authentication_certificate>},
    {{"encryptionCertificate"},
     &steps::certificates_into<kEncryptionRead, &All::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<kSigningRead, &All::non_repudiation_certificate>},
}};

// The INFO texts of the reads JCOP cards do not offer.
inline constexpr std::string_view kAllDataUnsupported = "jcop3-read_all_data unsupported";
inline constexpr std::string_view kAddressUnsupported = "jcop3-read_address unsupported";
inline constexpr std::string_view kPictureUnsupported = "jcop3-read_picture unsupported";
inline constexpr std::string_view kBiometricUnsupported = "jcop3-biometric unsupported";
inline constexpr std::string_view kIntermediateUnsupported = "jcop3-intermediate unsupported";
inline constexpr std::string_view kRootUnsupported = "jcop3-root certificate unsupported";

}  // namespace jcop

namespace rows {
using frames::card_route;
using frames::Counted;
using frames::SignInput;
using frames::unsupported_read_route;
using frames::unsupported_route;
using P = JcopPackage;
namespace steps = frames::token_service;
inline constexpr const frames::TokenModule& T = jcop::kJcop;
inline constexpr const frames::CardModule& C = jcop::kJcopCard;
// The full path of a row from its tail.
template <const std::string_view& Tail>
inline constexpr std::string_view path = frames::token_path<JcopPackage::kName, Tail>;
}  // namespace rows

inline constexpr gen_api::Route kRoutes[] = {
    rows::unsupported_read_route<rows::T, jcop::kAllDataUnsupported>(
        "GET", rows::path<frames::tails::all_data>, "read_all_data"),
    rows::unsupported_read_route<rows::T, jcop::kAddressUnsupported>(
        "GET", rows::path<frames::tails::address>, "read_address"),
    rows::unsupported_read_route<rows::T, jcop::kPictureUnsupported>(
        "GET", rows::path<frames::tails::picture>, "read_picture"),
    rows::unsupported_read_route<rows::T, jcop::kBiometricUnsupported>(
        "GET", rows::path<frames::tails::biometric>, "read_biometric"),
    rows::card_route<rows::C, rows::Counted::read, &rows::steps::all_certs_step<jcop::kCertificateKinds>>(
        "GET", rows::path<frames::tails::cert_list>, "read_all_certs"),
    rows::unsupported_read_route<rows::T, jcop::kRootUnsupported>(
        "GET", rows::path<frames::tails::root>, "read_root_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<jcop::kAuthenticationRead>>(
        "GET", rows::path<frames::tails::authentication>,
        "read_authentication_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<jcop::kEncryptionRead>>(
        "GET", rows::path<frames::tails::encryption>, "read_encryption_certificate"),
    rows::card_route<rows::C, rows::Counted::read, &frames::read_step<jcop::kSigningRead>>(
        "GET", rows::path<frames::tails::non_repudiation>,
        "read_non_repudiation_certificate"),
    rows::unsupported_read_route<rows::T, jcop::kIntermediateUnsupported>(
        "GET", rows::path<frames::tails::intermediate>, "read_intermediate_certificate"),
    frames::info_route<rows::T>("GET", rows::path<frames::tails::info>, "read_token_info"),
    rows::card_route<rows::C, rows::Counted::read, rows::steps::supported_algorithms_step<rows::P>>(
        "GET", rows::path<frames::tails::supported_algorithms>, "read_supported_alogrithms"),
    rows::card_route<rows::C, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", rows::path<frames::tails::verify_pin>, "post_verify_pin"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::digest, rows::steps::kCachedPinAtInfo>(
        rows::path<frames::tails::sign>, "post_sign"),
    frames::sign_route<rows::C, &rows::steps::sign_step<rows::P>, rows::SignInput::raw_data,
                       rows::steps::kCachedPinAtInfo>(rows::path<frames::tails::sign_raw>,
                                                      "post_sign_raw"),
    rows::card_route<rows::C, rows::Counted::authenticate, &rows::steps::authenticate_step<rows::P>>(
        "POST", rows::path<frames::tails::authenticate>, "post_authenticate"),
    rows::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", rows::path<frames::tails::change_pin>, "post_change_pin"),
    rows::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", rows::path<frames::tails::reset_pin>, "post_reset_pin"),
    frames::reset_bulk_pin_route(rows::path<frames::tails::reset_bulk_pin>, "get_reset_bulk_pin"),
    rows::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", rows::path<frames::tails::pin_counter>, "post_pin_counter"),
};

inline constexpr gen_api::Module kModule = frames::token_module(jcop::kJcop, kRoutes);

}  // namespace vrk::modules::mod_jcop
