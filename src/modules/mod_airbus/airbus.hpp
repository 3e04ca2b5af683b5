// The Airbus token module (airbus.G_Airbus_Service): its descriptor, its typed
// methods and its certificate conversion; its rows, in the standard order, are
// in airbus.cpp. There is no encryption-cert route: the encryption
// certificates are read by cert-list only. The certificate lists and the
// algorithm references never read the reply's error part: the list the reply
// carries is the answer, possibly empty.
#pragma once

#include "commons/module_names.hpp"
#include "modules/frames/token_service_rows.hpp"
#include "modules/mod_grpc/methods/airbus.hpp"

namespace vrk::modules::mod_airbus {

inline constexpr frames::CardModule kAirbus{
    .name = commons::module_names::kAirbus,
    .target = "vrk_api::modules::mod_airbus::airbus",
    .lookup = {.no_atr = VRKError::CardNotPresent},
};

// The descriptor as the card steps read it, and the typed methods.
struct Airbus : frames::CardTraits<kAirbus> {
    using M = mod_grpc::methods::airbus::G_Airbus_Service;
};

namespace airbus {
// A certificate list reply: every certificate in reply order, "certificate",
// "certificateType" and "id" trimmed (absent when not sent); "certificates"
// always written.
inline commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply) {
    return frames::token_service::to_certificates_response(reply);
}
}  // namespace airbus

// The module and its routes, made in airbus.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_airbus
