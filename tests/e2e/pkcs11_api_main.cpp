// vrk-api with one more module: a PKCS#11 token module built on the frame
// from a test descriptor, with no default library (pages set the path
// through the "pkcs11" configuration routes).
#include "api/app.hpp"
#include "api/startup.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace {

using vrk::modules::frames::CertificateKind;
using vrk::modules::frames::Pkcs11Descriptor;

constexpr std::string_view kAlgorithms[] = {"sha256", "sha384", "sha512"};
constexpr Pkcs11Descriptor kTestToken{"p11test", "vrk_api::modules::mod_p11test::p11test", false, {}, {}, {},
                                      kAlgorithms};

constexpr vrk::gen_api::Route kRoutes[] = {
    vrk::modules::frames::pkcs11_info_route<kTestToken>("/modules/p11test/apps/token/readers/{reader_id}/info",
                                                        "read_token_info"),
    vrk::modules::frames::pkcs11_certificates_route<kTestToken, CertificateKind::non_repudiation>(
        "/modules/p11test/apps/token/readers/{reader_id}/nonrepudiation-cert", "read_non_repudiation_certificate"),
    vrk::modules::frames::pkcs11_sign_route<kTestToken>("/modules/p11test/apps/token/readers/{reader_id}/sign",
                                                        "post_sign"),
};
constexpr vrk::gen_api::Module kModule{"p11test", kTestToken.target, vrk::gen_api::Mount::v3, kRoutes};
constexpr const vrk::gen_api::Module* kTestModules[] = {&kModule};

}  // namespace

int main(int argc, char** argv) {
    vrk::api::add_test_modules(kTestModules);
    return vrk::api::program_entry(argc, argv);
}
