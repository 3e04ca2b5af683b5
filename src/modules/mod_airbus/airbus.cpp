#include "modules/mod_airbus/airbus.hpp"

namespace vrk::modules::mod_airbus::airbus {

commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply) {
    return steps::to_certificates_response(reply);
}

}  // namespace vrk::modules::mod_airbus::airbus
