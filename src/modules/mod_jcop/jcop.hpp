// The JCOP token module ("jcop3"): its descriptor and its typed methods; its
// rows, in the module's own registration order, are in jcop.cpp. The
// certificate reads never read the reply's error part.
#pragma once

#include "modules/frames/token_service_rows.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"

namespace vrk::modules::mod_jcop {

inline constexpr frames::CardModule kJcop{
    .name = "jcop3",
    .target = "vrk_api::modules::mod_jcop::jcop",
    .lookup = {.no_atr = VRKError::CardNotPresent},
};

// The descriptor as the card steps read it, and the typed methods.
struct Jcop : frames::CardTraits<kJcop> {
    // The token steps call the PIN check verifyPin; this service names it verifyGlobalPin.
    struct M : mod_grpc::methods::jcop::G_Jcop_Service {
        static constexpr const auto& verifyPin = verifyGlobalPin;
    };
};

// A certificate reply: "certificate", "certificateType" and "id" trimmed, each
// absent when not sent; the error part is not read.
namespace jcop {
inline commons::CertificateResponse to_jcop_certificate(const ::jcop::GoJcopCertificate& reply) {
    return frames::token_service::to_certificate_response(reply);
}
}  // namespace jcop

// The module and its routes, made in jcop.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_jcop
