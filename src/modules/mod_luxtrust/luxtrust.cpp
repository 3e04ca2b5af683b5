#include "modules/mod_luxtrust/luxtrust.hpp"

#include <utility>
#include <vector>

#include "commons/eid_records.hpp"
#include "commons/payment_records.hpp"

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

}  // namespace vrk::modules::mod_luxtrust::luxtrust
