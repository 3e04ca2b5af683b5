#include "modules/mod_luxtrust/luxtrust.hpp"

#include <utility>

#include "commons/payment_records.hpp"
#include "modules/frames/replies.hpp"

namespace vrk::modules::mod_luxtrust::luxtrust {

namespace {

// The error part of a certificate reply fails the read.
template <class Reply>
std::optional<VRKError> failed_read(const Reply& reply) {
    return mod_grpc::detail::judge_reply(mod_grpc::go_error::map, reply);
}

}  // namespace

Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply) {
    if (std::optional<VRKError> failed = failed_read(reply)) return *failed;
    commons::CertificateResponse certificate;
    certificate.certificate = frames::to_trimmed_text(reply);
    return commons::CertificatesResponse{commons::single_certificate_list(std::move(certificate))};
}

Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply) {
    if (std::optional<VRKError> failed = failed_read(reply)) return *failed;
    return frames::to_root_certificates(reply);
}

}  // namespace vrk::modules::mod_luxtrust::luxtrust

namespace vrk::modules::mod_luxtrust {

namespace {

// The registration order.
constexpr auto kOrder = [] {
    using enum frames::TokenRow;
    return std::array{reset_bulk_pin, biometric, picture, address, all_data, root, authentication, encryption,
                      issuer, intermediate, non_repudiation, cert_list, info, change_pin, reset_pin, pin_counter,
                      supported_algorithms, verify_pin, sign, sign_raw, authenticate};
}();

constexpr frames::TokenRows kRows{
    .all_data = frames::unsupported<void>,
    .address = frames::unsupported<void>,
    .picture = frames::unsupported<void>,
    .biometric = frames::unsupported<void>,
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication = frames::read_row<luxtrust::kAuthenticationRead>,
    .non_repudiation = frames::read_row<luxtrust::kNonRepudiationRead>,
    .issuer = frames::unsupported<void>,
    .root = frames::read_row<luxtrust::kRootRead>,
    .intermediate = frames::unsupported<void>,
    .encryption = frames::unsupported<void>,
    .cert_list = frames::card_row<frames::Counted::read, &luxtrust::steps::all_certs_step<luxtrust::kCertificateKinds>>,
    .verify_pin = frames::card_row<frames::Counted::verify_pin, &frames::verify_pin_step<LuxTrust>>,
    .sign = frames::sign_row<&luxtrust::steps::sign_step<LuxTrust>, luxtrust::kLuxTrustSigning>,
    .sign_raw = frames::sign_row<&luxtrust::steps::sign_step<LuxTrust>, luxtrust::kLuxTrustSigning>,
    .authenticate = frames::card_row<frames::Counted::authenticate, &luxtrust::steps::authenticate_step<LuxTrust>>,
    .supported_algorithms =
        frames::read_row<luxtrust::steps::kSupportedAlgorithms<LuxTrust>>.named("read_supported_alogrithms"),
    .change_pin = frames::unsupported<gen_api::ChangePinRequest>,
    .reset_pin = frames::unsupported<gen_api::ResetPinRequest>,
    .pin_counter = frames::unsupported<gen_api::GetPinTryCounterRequest>,
    .order = kOrder,
};

constexpr auto kRoutes = frames::token_routes<kLuxTrust, kRows>();

}  // namespace

constexpr gen_api::Module kModule = frames::card_module(kLuxTrust, kRoutes);

}  // namespace vrk::modules::mod_luxtrust
