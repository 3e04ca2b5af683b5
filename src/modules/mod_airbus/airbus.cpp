/*
 * Assembles the Airbus module as a chain of compile-time constants: the certificate reads feed the
 * standard token rows, the rows are amended and turned into routes, and the routes go into the
 * module object. Each constant takes the one before it, so their order in the file matters.
 */
#include "modules/mod_airbus/airbus.hpp"

namespace vrk::modules::mod_airbus {

using frames::TokenCertificate;
// One converter serves each read below, so a change to it reaches every certificate kind.
constexpr auto kList = &airbus::to_certificates_response;

// The certificate reads, one kind each, the reply's whole list, in cert-list's
// order (the answer's keys keep the record's order).
inline constexpr std::tuple kReads{
    frames::CertificateRead{TokenCertificate::authentication, "g_read_authentication_certificate",
                            Airbus::M::readAuthenticationCertificates, kList},
    frames::listed_only(frames::CertificateRead{TokenCertificate::encryption, "g_read_encryption_certificate",
                                                Airbus::M::readEncryptionCertificates, kList}),
    frames::CertificateRead{TokenCertificate::non_repudiation, "g_read_signing_certificate",
                            Airbus::M::readSigningCertificates, kList},
    frames::CertificateRead{TokenCertificate::root, "g_read_root_certificate", Airbus::M::readRootCertificates,
                            kList},
    frames::CertificateRead{TokenCertificate::issuer, "g_read_issuer_certificate",
                            Airbus::M::readIssuerCertificates, kList},
};

// These five operations are given unsupported reads, each with its own message text.
constexpr frames::TokenRows kRows = frames::token_service_rows<Airbus, kReads>().amended({
    .all_data = frames::unsupported_read("read_all_data unsupported"),
    .address = frames::unsupported_read("read_address unsupported"),
    .picture = frames::unsupported_read("read_picture unsupported"),
    .biometric = frames::unsupported_read("biometric unsupported"),
    .intermediate = frames::unsupported_read("intermediate certificate unsupported"),
});

// The descriptor and the rows are template arguments here, so both must stay constant expressions.
constexpr auto kRoutes = frames::token_routes<kAirbus, kRows>();

// The header's extern declaration gives this constexpr object external linkage; without it the
// name would be local to this source file.
constexpr gen_api::Module kModule = frames::card_module(kAirbus, kRoutes);

}  // namespace vrk::modules::mod_airbus
