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
