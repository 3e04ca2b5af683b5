/*
 * Builds the JCOP module's route table from constants. The shared token-service rows, filled with
 * Jcop's methods and the three certificate reads, are amended with named "unsupported" answers and
 * this module's order; the routes come from those rows and the module from the routes.
 */
#include "modules/mod_jcop/jcop.hpp"

namespace vrk::modules::mod_jcop {

using enum frames::TokenRow;
using frames::TokenCertificate;
// A reference to the shared converter, so the three reads below use the same function.
constexpr auto& kOne = frames::token_service::to_single_certificate_list;

// The certificate reads, a list of the one record each, in cert-list's order.
inline constexpr std::tuple kReads{
    frames::CertificateRead{TokenCertificate::authentication, "g_read_authentication_certificate",
                            Jcop::M::readAuthenticationCertificate, kOne},
    frames::CertificateRead{TokenCertificate::encryption, "g_read_encryption_certificate",
                            Jcop::M::readEncryptionCertificate, kOne},
    frames::CertificateRead{TokenCertificate::non_repudiation, "g_read_signing_certificate",
                            Jcop::M::readSigningCertificate, kOne},
};

// The registration order.
constexpr std::array kOrder{all_data, address, picture, biometric, cert_list, root, authentication,
                            encryption, non_repudiation, intermediate, info, supported_algorithms, verify_pin,
                            sign, sign_raw, authenticate, change_pin, reset_pin, reset_bulk_pin, pin_counter};

// Designated initialisers have to follow the declaration order of the struct's members, so a new
// override cannot go just anywhere in this list.
constexpr frames::TokenRows kRows = frames::token_service_rows<Jcop, kReads>().amended({
    .all_data = frames::unsupported_read_named("read_all_data unsupported"),
    .address = frames::unsupported_read_named("read_address unsupported"),
    .picture = frames::unsupported_read_named("read_picture unsupported"),
    .biometric = frames::unsupported_read_named("biometric unsupported"),
    .root = frames::unsupported_read_named("root certificate unsupported"),
    .intermediate = frames::unsupported_read_named("intermediate unsupported"),
    .order = kOrder,
});

// The descriptor and the rows are template arguments and must stay constant expressions.
constexpr auto kRoutes = frames::token_routes<kJcop, kRows>();

// The header's extern declaration gives this constant external linkage; without it a constexpr at
// namespace scope would be local to this source.
constexpr gen_api::Module kModule = frames::card_module(kJcop, kRoutes);

}  // namespace vrk::modules::mod_jcop
