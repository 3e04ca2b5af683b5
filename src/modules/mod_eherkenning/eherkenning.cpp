/*
 * Instantiates the PKCS#11 frame's route table at compile time and wraps it in kModule.
 */
#include "modules/mod_eherkenning/eherkenning.hpp"

namespace vrk::modules::mod_eherkenning {

namespace {
constexpr auto kRoutes = frames::pkcs11_routes<kEherkenning>();
}  // namespace

const gen_api::Module kModule = frames::pkcs11_module(kEherkenning, kRoutes);

}  // namespace vrk::modules::mod_eherkenning
