/*
 * Turns the token service's certificate replies into response records and builds the module's
 * route table at compile time. kReads pairs each certificate with its service method and
 * converter, token_service_rows makes rows from it, and the amendments mark what this token does
 * not offer. kRoutes and kModule are then derived from those rows.
 */
#include "modules/mod_luxtrust/luxtrust.hpp"

namespace vrk::modules::mod_luxtrust {

Result<commons::CertificatesResponse> luxtrust::to_certificates(const ::luxtrust::GoByteBuffer& reply) {
    // The error part is judged before `data` is touched, so a failed reply never becomes a
    // certificate record.
    if (auto failed = mod_grpc::detail::judge_reply(mod_grpc::go_error::map, reply)) return *failed;
    using Reply = ::luxtrust::GoByteBuffer;
    return commons::CertificatesResponse{
        commons::single_certificate_list({.certificate = frames::to_trimmed_text<&Reply::has_data, &Reply::data>(reply)})};
}

Result<commons::CertificatesResponse> luxtrust::to_root_certificates(const ::luxtrust::GoRootCertificate& reply) {
    if (auto failed = mod_grpc::detail::judge_reply(mod_grpc::go_error::map, reply)) return *failed;
    return frames::to_root_certificates(reply);
}

using enum frames::TokenRow;
using frames::TokenCertificate;
constexpr frames::SignOptions kSigning{.logs_cached_pin = false};

// The certificate reads, in cert-list's order.
inline constexpr std::tuple kReads{
    frames::CertificateRead{TokenCertificate::root, "g_read_root_certificates", LuxTrust::M::readRootCertificate,
                            &luxtrust::to_root_certificates},
    frames::CertificateRead{TokenCertificate::authentication, "g_read_authentication_certificate",
                            LuxTrust::M::readAuthenticationCertificate, &luxtrust::to_certificates},
    frames::CertificateRead{TokenCertificate::non_repudiation, "g_read_non_repudiation_certificate",
                            LuxTrust::M::readSigningCertificate, &luxtrust::to_certificates},
};

// The registration order.
constexpr std::array kOrder{reset_bulk_pin, biometric, picture, address, all_data, root, authentication,
                            encryption, issuer, intermediate, non_repudiation, cert_list, info, change_pin,
                            reset_pin, pin_counter, supported_algorithms, verify_pin, sign, sign_raw, authenticate};

// For the rows amended without a request body type; the PIN rows below name theirs instead.
constexpr frames::RowStep kNone = frames::unsupported<void>;
// Seven rows become kNone and three PIN rows become unsupported with their body type, while
// `.order` replaces the registration order.
constexpr frames::TokenRows kRows = frames::token_service_rows<LuxTrust, kReads, kSigning>().amended({
    .all_data = kNone, .address = kNone, .picture = kNone, .biometric = kNone, .issuer = kNone,
    .intermediate = kNone, .encryption = kNone, .change_pin = frames::unsupported<gen_api::ChangePinRequest>,
    .reset_pin = frames::unsupported<gen_api::ResetPinRequest>,
    .pin_counter = frames::unsupported<gen_api::GetPinTryCounterRequest>, .order = kOrder,
});

constexpr auto kRoutes = frames::token_routes<kLuxTrust, kRows>();

// Needs the header's `extern` declaration, since constexpr alone would keep it internal to this
// source.
constexpr gen_api::Module kModule = frames::card_module(kLuxTrust, kRoutes);

}  // namespace vrk::modules::mod_luxtrust
