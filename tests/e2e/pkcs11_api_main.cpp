// vrk-api with one more module: a PKCS#11 token module built on the frame
// from a test descriptor, with no default library (pages set the path
// through the "pkcs11" configuration routes).
#include "api/app.hpp"
#include "api/startup.hpp"
#include "modules/frames/pkcs11_frame.hpp"

// Named (not anonymous): the descriptor is a template argument of the rows.
namespace p11test {

using vrk::modules::frames::Pkcs11Descriptor;

inline constexpr Pkcs11Descriptor kTestToken{.name = "p11test",
                                             .target = "vrk_api::modules::mod_p11test::p11test",
                                             .algorithms = vrk::modules::frames::kSha2Algorithms,
                                             .kinds = vrk::modules::frames::kAllKinds};

constexpr auto kRoutes = vrk::modules::frames::pkcs11_routes<kTestToken>();
constexpr vrk::gen_api::Module kModule = vrk::modules::frames::pkcs11_module(kTestToken, kRoutes);
constexpr const vrk::gen_api::Module* kTestModules[] = {&kModule};

}  // namespace p11test

int main(int argc, char** argv) {
    vrk::api::add_test_modules(p11test::kTestModules);
    return vrk::api::program_entry(argc, argv);
}
