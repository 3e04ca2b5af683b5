// The JCOP token module: its descriptor, its typed methods and its 20 routes
// under "/modules/jcop3/apps/token", in the order they are registered. The
// card rows run the card route frame (reader lookup: an unlisted reader and a
// reader without card ReaderError, a card without ATR CardNotPresent; "using
// reader"; the card call; the count for "jcop3"; the signed answer).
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

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "jcop.pb.h"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"

namespace vrk::modules::mod_jcop {

inline constexpr frames::CardModule kJcop{
    .name = "jcop3",
    .target = "vrk_api::modules::mod_jcop::jcop",
    .lookup = {.no_atr = VRKError::CardNotPresent},
};

// The descriptor as the card steps read it, and the typed methods.
struct Jcop : frames::CardTraits<kJcop> {
    // The token steps call the PIN check verifyPin; this service names it verifyGlobalPin.
    struct M : mod_grpc::methods::jcop::G_Jcop_Service {
        static constexpr const auto& verifyPin = verifyGlobalPin;
    };
};

namespace jcop {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

// A certificate reply: "certificate", "certificateType" and "id" trimmed, each
// absent when not sent; the error part is not read (steps::to_certificate_response).
commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply);

// The conversion of the three certificate reads: a list of the one record.
commons::CertificatesResponse to_jcop_certificates(const ::jcop::GoJcopCertificate& reply);

// The three certificate reads (frames::read_step).
inline constexpr frames::CardRead kAuthenticationRead{
    Jcop::kTarget, "g_read_authentication_certificate", Jcop::M::readAuthenticationCertificate,
    frames::reader_request, &to_jcop_certificates};
inline constexpr frames::CardRead kEncryptionRead{
    Jcop::kTarget, "g_read_encryption_certificate", Jcop::M::readEncryptionCertificate,
    frames::reader_request, &to_jcop_certificates};
inline constexpr frames::CardRead kSigningRead{
    Jcop::kTarget, "g_read_signing_certificate", Jcop::M::readSigningCertificate,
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

}  // namespace jcop

// The module and its routes, made in jcop.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_jcop
