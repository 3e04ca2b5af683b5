/*
 * Expands the `kCertigna` descriptor into its route table and the module object exposing it.
 */
#include "modules/mod_certigna/certigna.hpp"

namespace vrk::modules::mod_certigna {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kCertigna>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kCertigna, kRoutes);

}  // namespace vrk::modules::mod_certigna
