/*
 * Instantiates the shared PKCS#11 routes for `kCertinomis` and wraps them as this module's
 * definition.
 */
#include "modules/mod_certinomis/certinomis.hpp"

namespace vrk::modules::mod_certinomis {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kCertinomis>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kCertinomis, kRoutes);

}  // namespace vrk::modules::mod_certinomis
