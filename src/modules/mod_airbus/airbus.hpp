// The Airbus token module's card channel (airbus.G_Airbus_Service): its
// descriptor, its typed methods and its certificate reads, on the
// token-service steps (frames/token_service.hpp).
//
// The certificate lists and the algorithm references never read the reply's
// error part: the list the reply carries is the answer, possibly empty.
#pragma once

#include <string_view>

#include "airbus.pb.h"
#include "commons/models.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_route_set.hpp"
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
