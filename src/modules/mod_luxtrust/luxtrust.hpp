// The LuxTrust token module: its descriptor, its typed methods and its 21
// routes under "/modules/luxtrust/apps/token", in the order they are
// registered. The card rows run the card route frame (reader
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

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "luxtrust.pb.h"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"

namespace vrk::modules::mod_luxtrust {

inline constexpr frames::CardModule kLuxTrust{
    .name = "luxtrust",
    .target = "vrk_api::modules::mod_luxtrust::luxtrust",
    .lookup = {.no_atr = VRKError::CardNotPresent},
    .lookup_span = false,
    .empty_signature = true,
    .verify_call_span = "g_verify_pin",
};

// The descriptor as the card steps read it, and the typed methods.
struct LuxTrust : frames::CardTraits<kLuxTrust> {
    using M = mod_grpc::methods::luxtrust::G_LuxTrust_Service;
};

namespace luxtrust {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

inline constexpr frames::SignOptions kLuxTrustSigning{.logs_cached_pin = false};

// A certificate reply: its error part fails (see above); else a list of one
// record whose "certificate" is `data` trimmed (absent without it).
Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply);
// The root certificates: the error part fails likewise; else one record per
// element, untrimmed, in their order; none: no list.
Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply);

// The three certificate reads (frames::read_step).
inline constexpr frames::CardRead kAuthenticationRead{
    LuxTrust::kTarget, "g_read_authentication_certificate", LuxTrust::M::readAuthenticationCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kNonRepudiationRead{
    LuxTrust::kTarget, "g_read_non_repudiation_certificate", LuxTrust::M::readSigningCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kRootRead{
    LuxTrust::kTarget, "g_read_root_certificates", LuxTrust::M::readRootCertificate,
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

// The module and its routes, made in luxtrust.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_luxtrust
