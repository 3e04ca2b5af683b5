#include "modules/mod_jcop/jcop.hpp"

#include <array>
#include <utility>

#include "commons/eid_records.hpp"
#include "commons/payment_records.hpp"

namespace vrk::modules::mod_jcop::jcop {

namespace {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

Result<commons::CertificatesResponse> to_jcop_certificates(const ::jcop::GoJcopCertificate& reply) {
    return commons::CertificatesResponse{commons::single_certificate_list(to_jcop_certificate(reply))};
}

constexpr steps::CertificateKinds<3> kCertificateKinds{{
    {{"authenticationCertificate"},
     &steps::certificates_into<g_read_authentication_certificate, &All::authentication_certificate>},
    {{"encryptionCertificate"}, &steps::certificates_into<g_read_encryption_certificate, &All::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<g_read_signing_certificate, &All::non_repudiation_certificate>},
}};

}  // namespace

commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply) {
    commons::TextTriple texts = commons::to_text_triple(reply);
    commons::CertificateResponse out;
    out.certificate = std::move(texts.first);
    out.certificate_type = std::move(texts.second);
    out.id = std::move(texts.third);
    return out;
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_authentication_certificate(
    const frames::CardCall& card) {
    auto reading = steps::read_as<JcopPackage>("g_read_authentication_certificate", card,
                                               JcopPackage::M::readAuthenticationCertificate, &to_jcop_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_encryption_certificate(
    const frames::CardCall& card) {
    auto reading = steps::read_as<JcopPackage>("g_read_encryption_certificate", card,
                                               JcopPackage::M::readEncryptionCertificate, &to_jcop_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_signing_certificate(const frames::CardCall& card) {
    auto reading = steps::read_as<JcopPackage>("g_read_signing_certificate", card,
                                               JcopPackage::M::readSigningCertificate, &to_jcop_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(
    const frames::CardCall& card, gen_api::Query<gen_api::FilterQuery> query) {
    auto reading = steps::all_certs_step<kCertificateKinds>(card, std::move(query));
    co_return co_await std::move(reading);
}

}  // namespace vrk::modules::mod_jcop::jcop
