// The demo's cards (scripts/demo-scenario) against the real vrk-api: every
// read the README offers a page developer answers a signed 200 from the demo
// scenario, the photo is a JPEG and the certificates are one chain. A read the
// scenario loses fails here, before a person trying the demo sees a 503.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBeid = "/v3/modules/beid/apps/token/readers/57a3e2e71c48cee9/";
const std::string kLuxeid = "/v3/modules/luxeid/apps/token/readers/3f1e6b2a9c0d4e57/";
const std::string kJcop = "/v3/modules/jcop3/apps/token/readers/9b2c7d4e1f0a3b68/";

// The scenario scripts/demo-scenario writes, made once for the suite.
json demo_scenario() {
    static const json scenario = [] {
        static vrk::test::TempDir folder;
        const std::string command = std::string("python3 '") + VRK_SOURCE_DIR + "/scripts/demo-scenario' '" +
                                    folder.path().string() + "'";
        if (std::system(command.c_str()) != 0) return json();
        return json::parse(vrk::test::read_text(folder.path() / "scenario.json"));
    }();
    return scenario;
}

std::string bytes_of(const json& base64_text) {
    return vrk::base64::decode(base64_text.get<std::string>()).value_or("");
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr certificate_of(const json& base64_text) {
    const std::string der = bytes_of(base64_text);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free};
}

class DemoCards : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(demo_scenario().is_null()) << "scripts/demo-scenario failed";
        start({.scenario = demo_scenario()});
    }
    static std::string enc(const std::string& text) {
        const auto key = vrk::test::key_from_public_b64(api().device_public_key());
        return vrk::test::encrypt_b64(key, text);
    }
};

TEST_F(DemoCards, EveryBelgianEidReadAnswers) {
    const char* tails[] = {"address",     "picture",          "biometric",           "all-data",
                           "root-cert",   "authentication-cert", "encryption-cert", "nonrepudiation-cert",
                           "intermediate-certs", "cert-list", "info",               "version",
                           "supported-algorithms"};
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        const auto data = data_of(get(kBeid + tail));
        EXPECT_FALSE(data.is_null());
    }
    EXPECT_EQ(data_of(get(kBeid + "biometric"))["name"], "Specimen");
}

TEST_F(DemoCards, ThePictureIsAJpeg) {
    const auto data = data_of(get(kBeid + "picture"));
    const std::string jpeg = bytes_of(data["picture"]);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

TEST_F(DemoCards, TheCertificatesAreOneChain) {
    const auto certs = data_of(get(kBeid + "cert-list"));
    const auto first = [&](const char* kind) { return certificate_of(certs[kind]["certificates"][0]["certificate"]); };
    const auto root = first("rootCertificate");
    const auto citizen = first("intermediateCertificates");
    const auto auth = first("authenticationCertificate");
    const auto nonrep = first("nonRepudiationCertificate");
    ASSERT_TRUE(root && citizen && auth && nonrep) << certs.dump();
    EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(root.get(), citizen.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(citizen.get(), auth.get()), X509_V_OK);
    EXPECT_EQ(X509_check_issued(citizen.get(), nonrep.get()), X509_V_OK);
}

TEST_F(DemoCards, PinAndSigningAnswer) {
    EXPECT_EQ(data_of(post(kBeid + "verify-pin", {{"pin", enc("1234")}})), (json{{"verified", true}}));
    const auto signature = data_of(post(kBeid + "sign", {{"algorithm", "sha256"},
                                                         {"data", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
                                                         {"pin", enc("1234")}}));
    EXPECT_EQ(bytes_of(signature["data"]).size(), 256u);
}

TEST_F(DemoCards, TheOtherCardsAnswer) {
    const vrk::test::RequestOptions can{.headers = {{"X-Pace-Can", enc("123456")}}};
    EXPECT_EQ(data_of(get(kLuxeid + "biometric", can))["name"], "Specimen");
    EXPECT_FALSE(data_of(get(kLuxeid + "picture", can)).is_null());
    const auto token_certs = data_of(get(kJcop + "cert-list"));
    EXPECT_TRUE(token_certs.contains("authenticationCertificate")) << token_certs.dump();
    const auto readers = data_of(get("/v3/readers"));
    ASSERT_EQ(readers.size(), 4u);
}

}  // namespace
