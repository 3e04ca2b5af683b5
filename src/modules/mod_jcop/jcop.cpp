#include "modules/mod_jcop/jcop.hpp"

#include <utility>

#include "commons/eid_records.hpp"
#include "commons/payment_records.hpp"

namespace vrk::modules::mod_jcop::jcop {

commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply) {
    commons::TextTriple texts = commons::to_text_triple(reply);
    commons::CertificateResponse out;
    out.certificate = std::move(texts.first);
    out.certificate_type = std::move(texts.second);
    out.id = std::move(texts.third);
    return out;
}

Result<commons::CertificatesResponse> to_jcop_certificates(const ::jcop::GoJcopCertificate& reply) {
    return commons::CertificatesResponse{commons::single_certificate_list(to_jcop_certificate(reply))};
}

}  // namespace vrk::modules::mod_jcop::jcop
