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
