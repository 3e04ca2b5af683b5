#include "modules/mod_jcop/jcop.hpp"

#include "commons/payment_records.hpp"

namespace vrk::modules::mod_jcop::jcop {

commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply) {
    return steps::to_certificate_response(reply);
}

commons::CertificatesResponse to_jcop_certificates(const ::jcop::GoJcopCertificate& reply) {
    return commons::CertificatesResponse{commons::single_certificate_list(to_jcop_certificate(reply))};
}

}  // namespace vrk::modules::mod_jcop::jcop

namespace vrk::modules::mod_jcop {

namespace {

// The registration order.
constexpr auto kOrder = [] {
    using enum frames::TokenRow;
    return std::array{all_data, address, picture, biometric, cert_list, root, authentication, encryption,
                      non_repudiation, intermediate, info, supported_algorithms, verify_pin, sign, sign_raw,
                      authenticate, change_pin, reset_pin, reset_bulk_pin, pin_counter};
}();

constexpr frames::TokenRows kRows{
    .all_data = frames::unsupported_read("jcop3-read_all_data unsupported"),
    .address = frames::unsupported_read("jcop3-read_address unsupported"),
    .picture = frames::unsupported_read("jcop3-read_picture unsupported"),
    .biometric = frames::unsupported_read("jcop3-biometric unsupported"),
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication = frames::read_row<jcop::kAuthenticationRead>,
    .non_repudiation = frames::read_row<jcop::kSigningRead>,
    .root = frames::unsupported_read("jcop3-root certificate unsupported"),
    .intermediate = frames::unsupported_read("jcop3-intermediate unsupported"),
    .encryption = frames::read_row<jcop::kEncryptionRead>,
    .cert_list = frames::card_row<frames::Counted::read, &jcop::steps::all_certs_step<jcop::kCertificateKinds>>,
    .verify_pin = frames::card_row<frames::Counted::verify_pin, &frames::verify_pin_step<Jcop>>,
    .sign = frames::sign_row<&jcop::steps::sign_step<Jcop>, jcop::steps::kCachedPinAtInfo>,
    .sign_raw = frames::sign_row<&jcop::steps::sign_step<Jcop>, jcop::steps::kCachedPinAtInfo>,
    .authenticate = frames::card_row<frames::Counted::authenticate, &jcop::steps::authenticate_step<Jcop>>,
    .supported_algorithms =
        frames::read_row<jcop::steps::kSupportedAlgorithms<Jcop>>.named("read_supported_alogrithms"),
    .change_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .reset_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .pin_counter = frames::unsupported<gen_api::VerifyPinRequest>,
    .order = kOrder,
};

constexpr auto kRoutes = frames::token_routes<kJcop, kRows>();

}  // namespace

constexpr gen_api::Module kModule = frames::card_module(kJcop, kRoutes);

}  // namespace vrk::modules::mod_jcop
