#include "modules/mod_luxtrust/luxtrust.hpp"

#include <array>
#include <utility>
#include <vector>

#include "commons/eid_records.hpp"
#include "commons/payment_records.hpp"

namespace vrk::modules::mod_luxtrust::luxtrust {

namespace {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

// The error part of a certificate reply fails the read.
template <class Reply>
std::optional<VRKError> failed_read(const Reply& reply) {
    return mod_grpc::detail::judge_reply(mod_grpc::go_error::map, reply);
}

constexpr steps::CertificateKinds<3> kCertificateKinds{{
    {{"rootCertificate"}, &steps::certificates_into<g_read_root_certificates, &All::root_certificate>},
    {{"authenticationCertificate"},
     &steps::certificates_into<g_read_authentication_certificate, &All::authentication_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<g_read_non_repudiation_certificate, &All::non_repudiation_certificate>},
}};

}  // namespace

Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply) {
    if (std::optional<VRKError> failed = failed_read(reply)) return *failed;
    commons::CertificateResponse certificate;
    certificate.certificate = commons::to_trimmed_text(reply);
    return commons::CertificatesResponse{commons::single_certificate_list(std::move(certificate))};
}

Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply) {
    if (std::optional<VRKError> failed = failed_read(reply)) return *failed;
    if (reply.data_size() == 0) return commons::CertificatesResponse{};
    std::vector<commons::CertificateResponse> list;
    list.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& text : reply.data()) {
        commons::CertificateResponse certificate;
        certificate.certificate = text.value();
        list.push_back(std::move(certificate));
    }
    return commons::CertificatesResponse{std::move(list)};
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_authentication_certificate(
    const frames::CardCall& card) {
    auto reading = steps::read_as<LuxTrustPackage>("g_read_authentication_certificate", card,
                                                   LuxTrustPackage::M::readAuthenticationCertificate, &to_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_non_repudiation_certificate(
    const frames::CardCall& card) {
    auto reading = steps::read_as<LuxTrustPackage>("g_read_non_repudiation_certificate", card,
                                                   LuxTrustPackage::M::readSigningCertificate, &to_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_root_certificates(const frames::CardCall& card) {
    auto reading = steps::read_as<LuxTrustPackage>("g_read_root_certificates", card,
                                                   LuxTrustPackage::M::readRootCertificate, &to_root_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(
    const frames::CardCall& card, gen_api::Query<gen_api::FilterQuery> query) {
    auto reading = steps::all_certs_step<kCertificateKinds>(card, std::move(query));
    co_return co_await std::move(reading);
}

}  // namespace vrk::modules::mod_luxtrust::luxtrust
