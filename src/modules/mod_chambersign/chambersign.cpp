/*
 * Turns the `kChambersign` descriptor into a compile-time route table and the module built on it.
 */
#include "modules/mod_chambersign/chambersign.hpp"

namespace vrk::modules::mod_chambersign {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kChambersign>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kChambersign, kRoutes);

}  // namespace vrk::modules::mod_chambersign
