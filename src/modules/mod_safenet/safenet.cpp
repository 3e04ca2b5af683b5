/*
 * Expands the kSafenet descriptor into the PKCS#11 frame's routes and the module holding them.
 */
#include "modules/mod_safenet/safenet.hpp"

namespace vrk::modules::mod_safenet {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kSafenet>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kSafenet, kRoutes);

}  // namespace vrk::modules::mod_safenet
