/*
 * Builds the Camerfirma module from its descriptor, with a route table computed at compile time.
 */
#include "modules/mod_camerfirma/camerfirma.hpp"

namespace vrk::modules::mod_camerfirma {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kCamerfirma>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kCamerfirma, kRoutes);

}  // namespace vrk::modules::mod_camerfirma
