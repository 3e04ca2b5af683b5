// The Airbus token module's card channel (airbus.G_Airbus_Service): its
// descriptor, its typed methods and its certificate reads, on the
// token-service steps (frames/token_service.hpp); its routes are in
// airbus_routes.hpp.
//
// Every card operation opens its own connection to the card-access service,
// makes one call and drops the connection; a failed connection or call is
// SandboxConnectionError. The reader lookup: an unlisted reader and a reader
// without a card are ReaderError, a card whose ATR the listing does not carry
// CardNotPresent (no "using reader" line, no card call), on every card route.
//
// Replies:
//   - certificate lists and algorithm references: the error part is never
//     read; the list the reply carries is the answer (possibly empty);
//   - verifyPin, sign, authenticate: a reply with `success` (true or false) is
//     a result whatever its error part says; without it 103 to 106 give
//     InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining,
//     PinBlockedError, InvalidPinError; another code, an error part without a
//     code, or no error part ReaderError; a sign reply without data answers
//     no "data" key.
//
// No PIN is logged; a PIN copied into a request message is wiped after the call.
#pragma once

#include <string_view>

#include "airbus.pb.h"
#include "commons/models.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/airbus.hpp"

namespace vrk::modules::mod_airbus {

inline constexpr frames::CardModule kAirbus{
    .name = "airbus",
    .target = "vrk_api::modules::mod_airbus::airbus",
    .lookup = {.no_atr = VRKError::CardNotPresent},
};

// The descriptor as the card steps read it, and the typed methods.
struct Airbus : frames::CardTraits<kAirbus> {
    using M = mod_grpc::methods::airbus::G_Airbus_Service;
};

namespace airbus {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

// A certificate list reply: every certificate in reply order, "certificate",
// "certificateType" and "id" trimmed (absent when not sent); "certificates"
// always written.
commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply);

// The five certificate reads (frames::read_step): one kind each, the reply's
// whole list.
inline constexpr frames::CardRead kAuthenticationRead{
    Airbus::kTarget, "g_read_authentication_certificate", Airbus::M::readAuthenticationCertificates,
    frames::reader_request, &to_certificates_response};
inline constexpr frames::CardRead kEncryptionRead{
    Airbus::kTarget, "g_read_encryption_certificate", Airbus::M::readEncryptionCertificates,
    frames::reader_request, &to_certificates_response};
inline constexpr frames::CardRead kSigningRead{
    Airbus::kTarget, "g_read_signing_certificate", Airbus::M::readSigningCertificates,
    frames::reader_request, &to_certificates_response};
inline constexpr frames::CardRead kRootRead{
    Airbus::kTarget, "g_read_root_certificate", Airbus::M::readRootCertificates,
    frames::reader_request, &to_certificates_response};
inline constexpr frames::CardRead kIssuerRead{
    Airbus::kTarget, "g_read_issuer_certificate", Airbus::M::readIssuerCertificates,
    frames::reader_request, &to_certificates_response};

// cert-list: "authenticationCertificate", "encryptionCertificate",
// "nonRepudiationCertificate", "rootCertificate", "issuerCertificate", read in
// this order (the answer's keys keep the record's order).
inline constexpr steps::CertificateKinds<5> kCertificateKinds{{
    {{"authenticationCertificate"},
     &steps::certificates_into<kAuthenticationRead, &All::authentication_certificate>},
    {{"encryptionCertificate"},
     &steps::certificates_into<kEncryptionRead, &All::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<kSigningRead, &All::non_repudiation_certificate>},
    {{"rootCertificate"}, &steps::certificates_into<kRootRead, &All::root_certificate>},
    {{"issuerCertificate"}, &steps::certificates_into<kIssuerRead, &All::issuer_certificate>},
}};

}  // namespace airbus

}  // namespace vrk::modules::mod_airbus
