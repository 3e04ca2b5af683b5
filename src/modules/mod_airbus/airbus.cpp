#include "modules/mod_airbus/airbus.hpp"
#include "modules/mod_airbus/airbus_routes.hpp"

namespace vrk::modules::mod_airbus::airbus {

commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply) {
    return steps::to_certificates_response(reply);
}

}  // namespace vrk::modules::mod_airbus::airbus

namespace vrk::modules::mod_airbus {

namespace {

// The rows in the standard order.
constexpr frames::TokenRows kRows{
    .all_data = frames::unsupported_read("read_all_data unsupported"),
    .address = frames::unsupported_read("read_address unsupported"),
    .picture = frames::unsupported_read("read_picture unsupported"),
    .biometric = frames::unsupported_read("biometric unsupported"),
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication = frames::read_row<airbus::kAuthenticationRead>,
    .non_repudiation = frames::read_row<airbus::kSigningRead>,
    .issuer = frames::read_row<airbus::kIssuerRead>,
    .root = frames::read_row<airbus::kRootRead>,
    .intermediate = frames::unsupported_read("intermediate certificate unsupported"),
    .cert_list = frames::card_row<frames::Counted::read, &airbus::steps::all_certs_step<airbus::kCertificateKinds>>,
    .verify_pin = frames::card_row<frames::Counted::verify_pin, &frames::verify_pin_step<Airbus>>,
    .sign = frames::sign_row<&airbus::steps::sign_step<Airbus>, airbus::steps::kCachedPinAtInfo>,
    .sign_raw = frames::sign_row<&airbus::steps::sign_step<Airbus>, airbus::steps::kCachedPinAtInfo>,
    .authenticate = frames::card_row<frames::Counted::authenticate, &airbus::steps::authenticate_step<Airbus>>,
    .supported_algorithms =
        frames::read_row<airbus::steps::kSupportedAlgorithms<Airbus>>.named("read_supported_alogrithms"),
    .change_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .reset_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .pin_counter = frames::unsupported<gen_api::VerifyPinRequest>,
};

constexpr auto kRoutes = frames::token_routes<kAirbus, kRows>();

}  // namespace

constexpr gen_api::Module kModule = frames::card_module(kAirbus, kRoutes);

}  // namespace vrk::modules::mod_airbus
