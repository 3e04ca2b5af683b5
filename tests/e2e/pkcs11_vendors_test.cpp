// The PKCS#11 vendor modules (SafeNet, Camerfirma, Certigna, Certinomis,
// ChamberSign, eHerkenning) in vrk-api, against SoftHSM2: a token with two key
// pairs, 01 (a digitalSignature certificate) and 02 (a nonRepudiation
// certificate with CKA_URL and both public-key hashes), a root (10) and an
// intermediate (11) CA certificate. Readers: "HSM" (the token's slot name) and
// "ELSE" (no slot).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/base64.hpp"
#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"
#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/pin_dialog.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::VRKError;
using vrk::test::ApiError;

constexpr const char* kConfig = "/v3/modules/pkcs11/apps/token/config";
// Every vendor of the vendor table: the shared cases below drive a new one too.
const std::vector<std::string> kVendors = [] {
    std::vector<std::string> names;
    for (const auto& vendor : vrk::modules::mod_pkcs11_vendors::kVendors) names.emplace_back(vendor.name);
    return names;
}();
// Where the vendors' answers differ, each vendor's answers: the token
// information's "isHashedByToken", the names supported-algorithms answers,
// and whether the token checks signatures (without, validate answers 501 and
// counts nothing). The vendors below are pinned here apart from the vendor
// table, so a wrong descriptor of theirs fails; a vendor of the table without
// a row here is held to its own descriptor.
struct PinnedAnswers {
    std::string vendor;
    bool hashed;
    json algorithms;
    bool validates = true;
};
const json kSha2 = json::array({"sha256", "sha384", "sha512"});
const PinnedAnswers kPinnedAnswers[] = {
    {"safenet", false, kSha2},
    {"camerfirma", false, kSha2},
    {"certigna", true, kSha2},
    {"certinomis", true, kSha2},
    {"chambersign", true, json::array({"sha256"}), false},
    {"eherkenning", false, kSha2},
};
PinnedAnswers pinned(const std::string& vendor) {
    for (const auto& row : kPinnedAnswers)
        if (row.vendor == vendor) return row;
    const auto& descriptor = vrk::modules::mod_pkcs11_vendors::vendor(vendor);
    json algorithms = json::array();
    for (const std::string_view name : descriptor.algorithms) algorithms.push_back(name);
    return {vendor, descriptor.is_hashed_by_token, algorithms, descriptor.validates};
}
// The token's keys: 01 signs for its digitalSignature certificate ("id"
// "AQ=="), 02 for the nonRepudiation one, which a row without "id" takes.
constexpr const char* kAuthKey = "key.pem";
constexpr const char* kSignerKey = "key2.pem";
constexpr const char* kAuthId = "AQ==";
constexpr const char* kSignerId = "Ag==";

ApiError error(VRKError e) { return {long(vrk::info(e).status), vrk::info(e).code}; }
json patched(json body, const json& patch) {
    body.merge_patch(patch);
    return body;
}
std::string token(const std::string& vendor) { return "/v3/modules/" + vendor + "/apps/token/"; }
std::string reader(const std::string& vendor, const std::string& id) {
    return token(vendor) + "readers/" + id + "/";
}

json sign_body(const std::string& data, std::optional<std::string> pin, const std::string& algorithm = "sha256") {
    json body = {{"algorithm", algorithm}, {"data", vrk::base64::encode(data)}, {"osDialog", false}};
    if (pin) body["pin"] = *pin;
    return body;
}

class Pkcs11Vendors : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start_with({"--workers", "2", "-k"}); }
    static void start_with(std::vector<std::string> args) {
        auto& hsm = vrk::test::SoftHsm::instance();
        hsm.add_ca_certificates();
        hsm.split_signers();
        start({.scenario = {{"readers",
                             {{{"id", "HSM"}, {"name", hsm.slot_description()}},
                              {{"id", "ELSE"}, {"name", "No Such Slot"}}}}},
               .args = std::move(args),
               .log = "vrk_api_main=info,vrk_api=debug",
               .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});
    }
    static void use_softhsm() {
        const std::string path = vrk::test::kSoftHsmLibrary;
        ASSERT_EQ(data_of(post(kConfig, {{"linux", path}})), json({{"linux", path}}));
    }
    // The signature of `data` made by openssl with one of the token's keys,
    // after `digest_first` the digest's bytes signed under the same algorithm.
    static std::string openssl_signature(const std::string& data, const std::string& digest,
                                         bool digest_first = false, const std::string& key = kSignerKey) {
        const fs::path d = vrk::test::SoftHsm::instance().folder();
        vrk::test::write_text(d / "input.bin", data);
        std::string input = (d / "input.bin").string();
        if (digest_first) {
            EXPECT_EQ(std::system(("openssl dgst -" + digest + " -binary -out " + input + ".d " + input).c_str()), 0);
            input += ".d";
        }
        const std::string command = "openssl dgst -" + digest + " -sign " + (d / key).string() + " -out " +
                                    (d / "expected.sig").string() + " " + input;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return vrk::base64::encode(vrk::test::read_text(d / "expected.sig"));
    }
    static json validate_body(const std::string& hash, const std::string& signed_hash, std::optional<std::string> pin) {
        json body = {{"algorithm", "sha256"}, {"hash", hash}, {"signedHash", signed_hash}, {"osDialog", false}};
        if (pin) body["pin"] = *pin;
        return body;
    }
    // How often `text` stands in the server's output.
    static std::size_t count_of(const std::string& text) {
        const std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Whether a line of `module`'s log target holds `text` (waited for: the
    // log is written by its own thread).
    static bool logged_by(const std::string& module, const std::string& text) {
        const std::string target = "vrk_api::modules::mod_" + module + "::" + module + ":";
        return vrk::test::wait_until([&] {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);)
                if (line.find(target) != std::string::npos && line.find(text) != std::string::npos) return true;
            return false;
        });
    }
    static json transactions() { return vrk::test::usage_counters(api().folder()); }
    // The uses counted so far, by module and use case.
    using Uses = std::map<std::pair<std::string, std::string>, int>;
    static Uses uses() {
        Uses entries;
        for (const auto& tx : transactions())
            entries[{tx.value("module", ""), tx.value("useCase", "")}] += tx.value("counter", 1);
        return entries;
    }
    // The uses of `module` and `use_case` counted since `before`.
    static int counted_since(Uses before, const std::string& module, const std::string& use_case) {
        Uses after = uses();
        return after[{module, use_case}] - before[{module, use_case}];
    }
};

// A pinned row holds only while its vendor is in the table under that name: a
// renamed vendor would otherwise be held to its descriptor alone.
TEST(Pkcs11VendorTable, EveryPinnedVendorIsAVendorOfTheTable) {
    for (const auto& row : kPinnedAnswers)
        EXPECT_NE(std::ranges::find(kVendors, row.vendor), kVendors.end()) << row.vendor;
}

TEST_F(Pkcs11Vendors, WithoutALibraryTheTokenRowsAnswerNoPathAndTheOthersStillAnswer) {
    ASSERT_EQ(data_of(api().request("PATCH", "/v3/modules/pkcs11/apps/token/config/reset", "")), json(true));
    // The library is loaded before the reader is looked up: no card-access call.
    api().mark_journal();
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(error_of(get(reader(vendor, "HSM") + "info")), error(VRKError::NoPKCS11PathKnown));
    }
    EXPECT_TRUE(journal().empty());
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(data_of(get(reader(vendor, "nope-" + vendor) + "supported-algorithms")),
                  json({{"ref", pinned(vendor).algorithms}}));
        EXPECT_EQ(error_of(get(reader(vendor, "HSM") + "biometric")), error(VRKError::NotSupported));
    }
    EXPECT_TRUE(logged("using reader:nope-camerfirma"));
    EXPECT_TRUE(logged("using reader:nope-certigna"));
    EXPECT_TRUE(logged("biometric unsupported"));
    EXPECT_EQ(error_of(get(reader("eherkenning", "HSM") + "root-cert")), error(VRKError::NotSupported));
    EXPECT_TRUE(logged_by("eherkenning", "read_root_cert unsupported"));
    // The log keeps the order of the requests: the earlier ones' lines are all there by now.
    for (const std::string vendor : {"safenet", "certinomis", "chambersign", "eherkenning"})
        EXPECT_EQ(count_of("using reader:nope-" + vendor), 0u) << vendor;
    EXPECT_EQ(error_of(post_raw(reader("eherkenning", "HSM") + "change-pin", "not json")),
              error(VRKError::NotSupported));
    // Every token request logs the module's default libraries, in their Linux form.
    EXPECT_TRUE(logged(R"(Mac path: "/usr/local/lib/libeToken.dylib")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/eTPKCS11.dll")"));
    EXPECT_TRUE(logged(R"(MacOS path: "/usr/local/lib/libeTPkcs11.dylib")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/eToken.dll")"));
    EXPECT_TRUE(logged(R"(Mac path: "/Applications/tokenadmin.app/Contents/Frameworks/libaetpkss.dylib")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/aetpkssw.dll")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Program Files/Idopte/Smart Card Middleware/bin/idoPKCS.dll")"));
}

TEST_F(Pkcs11Vendors, TokenInformationNamesTheModule) {
    use_softhsm();
    for (const std::string& vendor : kVendors) {
        const PinnedAnswers c = pinned(vendor);
        SCOPED_TRACE(c.vendor);
        const auto answer = get(reader(c.vendor, "HSM") + "info");
        const json info = data_of(answer);
        EXPECT_EQ(info["module"], json({{"name", c.vendor}, {"isHashedByToken", c.hashed}}));
        EXPECT_EQ(info["info"]["label"], "Test Token");
        EXPECT_EQ(info["infoType"], "PKCS11");
        EXPECT_EQ(info.size(), 3u);
        EXPECT_LT(answer.body.find("\"module\""), answer.body.find("\"info\""));
        EXPECT_LT(answer.body.find("\"info\""), answer.body.find("\"infoType\""));
    }
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/bit4xpki.dll")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Program Files/Smart Card Middleware/bin/idoPKCS.dll")"));
    EXPECT_TRUE(logged(R"(MacOS path: "/Library/SCMiddleware/libidop11.dylib")"));
}

TEST_F(Pkcs11Vendors, CertificateListsHoldTheKindsEachModuleServes) {
    use_softhsm();
    const json all_kinds = {{"rootCertificate", json::array({"EA=="})},
                            {"authenticationCertificate", json::array({kAuthId})},
                            {"nonRepudiationCertificate", json::array({kSignerId})},
                            {"intermediateCertificates", json::array({"EQ=="})}};
    const json signer_kinds = {{"authenticationCertificate", json::array({kAuthId})},
                               {"nonRepudiationCertificate", json::array({kSignerId})}};
    const struct {
        std::string vendor;
        std::string query;
        json ids;  // reply key -> the ids of its certificates
    } cases[] = {
        {"safenet", "", all_kinds},
        {"certinomis", "", all_kinds},
        {"camerfirma", "", signer_kinds},
        {"eherkenning", "", signer_kinds},
        {"certigna", "?filter=rootCertificate", json::object()},
        {"eherkenning", "?filter=intermediateCertificate", json::object()},
        {"chambersign", "?filter=rootCertificate&filter=authenticationCertificate",
         {{"authenticationCertificate", json::array({kAuthId})}}},
        {"safenet", "?filter=intermediateCertificate&filter=rootCertificate",
         {{"rootCertificate", json::array({"EA=="})}, {"intermediateCertificates", json::array({"EQ=="})}}},
        {"certinomis", "?filter=intermediateCertificate&filter=authenticationCertificate",
         {{"authenticationCertificate", json::array({kAuthId})}, {"intermediateCertificates", json::array({"EQ=="})}}},
        {"safenet", "?filter=intermediateCertificates", json::object()},
        {"certigna", "?filter=nonRepudiationCertificate", {{"nonRepudiationCertificate", json::array({kSignerId})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor + c.query);
        const json data = data_of(get(reader(c.vendor, "HSM") + "cert-list" + c.query));
        json ids = json::object();
        std::vector<std::string> keys;
        for (const auto& [key, value] : data.items()) {
            keys.push_back(key);
            for (const auto& certificate : value["certificates"]) ids[key].push_back(certificate["id"]);
        }
        EXPECT_EQ(ids, c.ids);
        std::vector<std::string> expected_keys;
        for (const auto& [key, value] : c.ids.items()) expected_keys.push_back(key);
        // The reply's own key order (json::items of c.ids is sorted: compare as sets).
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, expected_keys);
    }
    // The reply order is the record's, whatever the filter's.
    const std::string body = get(reader("safenet", "HSM") + "cert-list").body;
    EXPECT_LT(body.find("rootCertificate"), body.find("authenticationCertificate"));
    EXPECT_LT(body.find("nonRepudiationCertificate"), body.find("intermediateCertificates"));

    for (const std::string vendor : {"safenet", "certinomis"}) {
        const json root = data_of(get(reader(vendor, "HSM") + "root-cert"));
        ASSERT_EQ(root["certificates"].size(), 1u);
        EXPECT_EQ(root["certificates"][0]["id"], "EA==");
        const json intermediate = data_of(get(reader(vendor, "HSM") + "intermediate-certs"));
        ASSERT_EQ(intermediate["certificates"].size(), 1u);
        EXPECT_EQ(intermediate["certificates"][0]["id"], "EQ==");
    }
    EXPECT_EQ(data_of(get(reader("certigna", "HSM") + "authentication-cert"))["certificates"][0]["id"], kAuthId);
    EXPECT_EQ(data_of(get(reader("chambersign", "HSM") + "nonrepudiation-cert"))["certificates"][0]["id"],
              kSignerId);

    // A certificate the token describes in full: every attribute under its own
    // key, the URL as text, and nothing else.
    auto& hsm = vrk::test::SoftHsm::instance();
    const auto answer = get(reader("certinomis", "HSM") + "cert-list?filter=nonRepudiationCertificate");
    const json signer = data_of(answer)["nonRepudiationCertificate"]["certificates"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : signer.items()) keys.push_back(key);
    std::vector<std::string> in_order = {"certificate", "id",  "subject", "issuer", "serialNumber",
                                         "url",         "hashSubjectPubKey", "hashIssuerPubKey"};
    std::vector<std::string> sorted = in_order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    std::size_t at = 0;
    for (const auto& key : in_order) {
        const std::size_t next = answer.body.find("\"" + key + "\"", at);
        EXPECT_NE(next, std::string::npos) << key;
        at = next;
    }
    EXPECT_EQ(signer["url"], vrk::test::SoftHsm::kSignerUrl);
    const std::string key_hash = vrk::base64::encode(vrk::test::SoftHsm::public_key_hash(hsm.folder() / "cert2.pem"));
    EXPECT_EQ(signer["hashSubjectPubKey"], key_hash);
    EXPECT_EQ(signer["hashIssuerPubKey"], key_hash);
}

TEST_F(Pkcs11Vendors, EachRowAnswersItsOwnErrors) {
    use_softhsm();
    const std::string long_id(10001, 'r');
    const json good = sign_body("data", "1234");
    json blank = good;
    blank["algorithm"] = "  ";
    json short_timeout = good;
    short_timeout["timeout"] = 9;
    const std::size_t unsupported_validations = count_of("validate_signature unsupported");
    const struct {
        std::string vendor;
        std::string method;
        std::string path;
        json body;
        VRKError error;
    } cases[] = {
        // No slot for the reader: each row's own answer.
        {"safenet", "GET", "ELSE/authentication-cert", nullptr, VRKError::PKCS11Exception},
        {"camerfirma", "GET", "ELSE/nonrepudiation-cert", nullptr, VRKError::PKCS11Exception},
        {"certigna", "GET", "ELSE/cert-list", nullptr, VRKError::ReaderNotFound},
        {"safenet", "GET", "ELSE/info", nullptr, VRKError::ReaderNotFound},
        {"safenet", "POST", "ELSE/sign", good, VRKError::PKCS11ReaderException},
        {"camerfirma", "POST", "ELSE/sign_raw", good, VRKError::PKCS11ReaderException},
        {"certigna", "POST", "nobody/sign", good, VRKError::ReaderNotFound},
        {"eherkenning", "GET", "ELSE/info", nullptr, VRKError::ReaderNotFound},
        {"chambersign", "GET", "ELSE/cert-list", nullptr, VRKError::ReaderNotFound},
        {"certinomis", "GET", "ELSE/nonrepudiation-cert", nullptr, VRKError::PKCS11Exception},
        {"eherkenning", "POST", "ELSE/verify-pin", {{"pin", "1234"}}, VRKError::PKCS11Exception},
        {"chambersign", "POST", "ELSE/sign", good, VRKError::PKCS11ReaderException},
        {"certinomis", "POST", "ELSE/authenticate", good, VRKError::PKCS11ReaderException},
        {"eherkenning", "POST", "ELSE/validate", validate_body("h", "c2ln", "1234"), VRKError::PKCS11ReaderException},
        // SafeNet's declared rules; the others have none.
        {"safenet", "GET", long_id + "/all-data", nullptr, VRKError::InvalidInput},
        {"safenet", "GET", long_id + "/issuer-cert", nullptr, VRKError::InvalidInput},
        {"camerfirma", "GET", long_id + "/all-data", nullptr, VRKError::NotSupported},
        {"safenet", "GET", "HSM/issuer-cert", nullptr, VRKError::NotSupported},
        {"safenet", "POST", long_id + "/sign", good, VRKError::InvalidInput},
        {"safenet", "POST", long_id + "/sign", blank, VRKError::InvalidAlgorithm},
        {"safenet", "POST", "HSM/sign", short_timeout, VRKError::InvalidInput},
        {"camerfirma", "POST", long_id + "/sign", good, VRKError::ReaderNotFound},
        {"certigna", "POST", "HSM/sign", blank, VRKError::InvalidAlgorithm},
        // Kinds and routes a module does not serve.
        {"camerfirma", "GET", "HSM/root-cert", nullptr, VRKError::NotSupported},
        {"chambersign", "GET", "HSM/root-cert", nullptr, VRKError::NotSupported},
        {"chambersign", "GET", "HSM/intermediate-certs", nullptr, VRKError::NotSupported},
        {"eherkenning", "GET", "HSM/all-data?filter=a&filter=b", nullptr, VRKError::NotSupported},
        {"eherkenning", "GET", long_id + "/issuer-cert", nullptr, VRKError::NotSupported},
        {"certinomis", "POST", "HSM/reset-pin", "", VRKError::NotSupported},
        // ChamberSign does not validate: the body and the query are still read.
        {"chambersign", "POST", "HSM/validate", validate_body("h", "c2ln", "1234"), VRKError::NotSupported},
        {"chambersign", "POST", "HSM/validate?bulk=false", validate_body("h", "c2ln", std::nullopt),
         VRKError::NotSupported},
        {"chambersign", "POST", "HSM/validate", "not json", VRKError::JsonError},
        {"chambersign", "POST", "HSM/validate", json{{"algorithm", "sha256"}, {"hash", "h"}}, VRKError::JsonError},
        {"certigna", "GET", "HSM/intermediate-certs", nullptr, VRKError::NotSupported},
        {"safenet", "GET", "HSM/encryption-cert", nullptr, VRKError::NotSupported},
        {"safenet", "POST", long_id + "/change-pin", "not json", VRKError::NotSupported},
        {"certigna", "POST", "HSM/pin-counter", nullptr, VRKError::NotSupported},
        // A key the token does not hold; data that is not base64 (sign_raw: before any PIN).
        {"safenet", "POST", "HSM/sign", patched(good, {{"id", "Bw=="}}), VRKError::CertificateNotFoundError},
        {"camerfirma", "POST", "HSM/sign_raw", patched(good, {{"data", "@@"}, {"pin", nullptr}}),
         VRKError::DecodingError},
        {"certigna", "POST", "HSM/sign_raw", patched(good, {{"data", "@@"}}), VRKError::DecodingError},
        {"eherkenning", "POST", "HSM/sign_raw", patched(good, {{"data", "%%%"}, {"pin", nullptr}, {"osDialog", true}}),
         VRKError::DecodingError},
        // sign decodes after the PIN: the dialog comes first, and is not there on Linux.
        {"eherkenning", "POST", "HSM/sign", patched(good, {{"data", "%%%"}, {"pin", nullptr}, {"osDialog", true}}),
         VRKError::DialogNotImplemented},
        {"certinomis", "POST", "HSM/sign", patched(good, {{"data", "%%%"}}), VRKError::DecodingError},
        {"chambersign", "POST", "HSM/sign", blank, VRKError::InvalidAlgorithm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor + " " + c.method + " " + c.path.substr(0, 40));
        const std::string path = reader(c.vendor, c.path.substr(0, c.path.find('/'))) +
                                 c.path.substr(c.path.find('/') + 1);
        const auto answer = c.method == "GET"   ? get(path)
                            : c.body.is_string() ? post_raw(path, c.body.get<std::string>())
                                                 : post(path, c.body.is_null() ? json::object() : c.body);
        EXPECT_EQ(error_of(answer), error(c.error)) << answer.body;
    }
    EXPECT_TRUE(logged("read_root_cert unsupported"));
    EXPECT_TRUE(logged("intermediate certificate unsupported"));
    EXPECT_TRUE(logged_by("chambersign", "read_root_cert unsupported"));
    EXPECT_TRUE(logged_by("chambersign", "intermediate certificate unsupported"));
    EXPECT_TRUE(logged_by("eherkenning", "read_all_data unsupported"));
    EXPECT_TRUE(logged_by("eherkenning", "read_issuer_cert unsupported"));
    // Once for each of the two readable validate bodies, not for the unreadable ones.
    EXPECT_TRUE(vrk::test::wait_until(
        [&] { return count_of("validate_signature unsupported") == unsupported_validations + 2; }));
    // A bulk value that is not a boolean is the query reader's answer.
    const auto answer = post(reader("chambersign", "HSM") + "validate?bulk=yes", validate_body("h", "c2ln", "1234"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.rfind("Query deserialize error: ", 0), 0u) << answer.body;
    const std::size_t reads = count_of("read_address unsupported");
    ASSERT_EQ(error_of(get(reader("chambersign", "HSM") + "address")), error(VRKError::NotSupported));
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of("read_address unsupported") == reads + 1; }));
    EXPECT_EQ(count_of("validate_signature unsupported"), unsupported_validations + 2);
}

TEST_F(Pkcs11Vendors, SignaturesVerifyAndShareTheBulkPin) {
    use_softhsm();
    const std::string data = "the data to sign";
    const std::string sha256 = openssl_signature(data, "sha256");
    ASSERT_EQ(data_of(get(token("safenet") + "reset-bulk-pin")), json(true));

    // SafeNet keeps the PIN; Camerfirma and Certigna sign with it.
    EXPECT_EQ(data_of(post(reader("safenet", "HSM") + "sign?bulk=true", sign_body(data, "1234"))),
              json({{"data", sha256}}));
    EXPECT_TRUE(logged("Cached pin: false"));
    EXPECT_EQ(data_of(post(reader("camerfirma", "HSM") + "sign", sign_body(data, std::nullopt))),
              json({{"data", sha256}}));
    EXPECT_TRUE(logged("Cached pin: true"));
    // Certigna's sign_raw signs as its sign does.
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "sign_raw", sign_body(data, std::nullopt))),
              json({{"data", sha256}}));
    // SafeNet's sign_raw digests by the mechanism's name, whatever its case.
    EXPECT_EQ(data_of(post(reader("safenet", "HSM") + "sign_raw", sign_body(data, std::nullopt, "SHA384"))),
              json({{"data", openssl_signature(data, "sha384", true)}}));
    // The certificate named by "id"; without, the last non-repudiation one.
    json by_id = sign_body(data, std::nullopt);
    by_id["id"] = kAuthId;
    EXPECT_EQ(data_of(post(reader("camerfirma", "HSM") + "sign", by_id)),
              json({{"data", openssl_signature(data, "sha256", false, kAuthKey)}}));

    ASSERT_EQ(data_of(get(token("certigna") + "reset-bulk-pin")), json(true));
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "sign", sign_body(data, std::nullopt))),
              error(VRKError::InvalidInput));
    // A body PIN without bulk leaves nothing cached.
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "sign", sign_body(data, "1234"))), json({{"data", sha256}}));
    EXPECT_EQ(error_of(post(reader("camerfirma", "HSM") + "sign", sign_body(data, std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11Vendors, UsesAreCountedOncePerModuleAndKindAndNoPinIsWritten) {
    use_softhsm();
    const std::string signature = openssl_signature("x", "sha256");
    const Uses before = uses();
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        ASSERT_EQ(get(reader(vendor, "HSM") + "cert-list").status, 200);
        ASSERT_EQ(get(reader(vendor, "HSM") + "info").status, 200);
        ASSERT_EQ(post(reader(vendor, "HSM") + "sign", sign_body("x", "1234")).status, 200);
        // Validation counts as a signature; unsupported rows and failures count nothing.
        ASSERT_EQ(post(reader(vendor, "HSM") + "validate", validate_body("x", signature, "1234")).status,
                  pinned(vendor).validates ? 200 : 501);
        ASSERT_EQ(get(reader(vendor, "HSM") + "address").status, 501);
        ASSERT_EQ(post(reader(vendor, "ELSE") + "sign", sign_body("x", "1234")).status, 404);
        ASSERT_EQ(post(reader(vendor, "HSM") + "verify-pin", {{"pin", "9999"}}).status, 400);
    }
    std::map<std::pair<std::string, std::string>, int> entries;
    for (const auto& tx : transactions()) ++entries[{tx.value("module", ""), tx.value("useCase", "")}];
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ((entries[{vendor, "READ"}]), 1);
        EXPECT_EQ((entries[{vendor, "SIGN"}]), 1);
    }
    // One read; two signatures, one for ChamberSign, whose token does not validate.
    Uses added = uses();
    for (auto& [key, count] : added) count -= before.count(key) ? before.at(key) : 0;
    std::erase_if(added, [](const auto& entry) { return entry.second == 0; });
    Uses expected;
    for (const std::string& vendor : kVendors) {
        expected[{vendor, "READ"}] = 1;
        expected[{vendor, "SIGN"}] = pinned(vendor).validates ? 2 : 1;
    }
    EXPECT_EQ(added, expected);
    for (const auto& [key, count] : entries) EXPECT_TRUE(key.second == "READ" || key.second == "SIGN") << key.second;
    for (const auto& entry : fs::recursive_directory_iterator(api().folder())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = vrk::test::read_text(entry.path());
        EXPECT_EQ(text.find("\"pin\":\"1234\""), std::string::npos) << entry.path();
    }
    EXPECT_EQ(output().find("\"pin\":\"1234\""), std::string::npos);
    EXPECT_EQ(output().find("Some(\"1234\")"), std::string::npos);
}

// The PIN rows in secure mode: PINs travel encrypted for the device key.
class Pkcs11VendorPins : public Pkcs11Vendors {
protected:
    static void SetUpTestSuite() { start_with({"--workers", "2"}); }
    void SetUp() override {
        Pkcs11Vendors::SetUp();
        use_softhsm();
        ASSERT_EQ(data_of(get(token("safenet") + "reset-bulk-pin")), json(true));
        api().mark_journal();
    }
    static std::string encrypted(const std::string& pin) { return vrk::test::encrypt_for_device(api(), pin); }
    static json auth_body(const std::string& data, std::optional<std::string> pin) {
        json body = {{"algorithm", "sha256"}, {"data", vrk::base64::encode(data)}, {"osDialog", false}};
        if (pin) body["pin"] = *pin;
        return body;
    }

    struct Case {
        std::string vendor;
        std::string route;   // "<reader>/<row>"
        json body;
        json data;           // the answer's data, or null for an error
        VRKError error = VRKError::VRKGenericError;
        bool touches_token = true;  // false: answered before any reader lookup
    };
    static void run(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.vendor + " " + c.route.substr(0, 40) + " " + c.body.dump().substr(0, 80));
            const std::size_t slash = c.route.find('/');
            api().mark_journal();
            const auto answer =
                post(reader(c.vendor, c.route.substr(0, slash)) + c.route.substr(slash + 1), c.body);
            if (c.data.is_null()) {
                EXPECT_EQ(error_of(answer), error(c.error)) << answer.body;
            } else {
                EXPECT_EQ(data_of(answer), c.data) << answer.body;
            }
            if (!c.touches_token) {
                EXPECT_TRUE(journal().empty());
            }
        }
    }
};

TEST_F(Pkcs11VendorPins, VerifyPinLogsInWithTheBodyPinOnly) {
    const std::string long_id(10001, 'r');
    const json verified = {{"verified", true}};
    const auto before = uses();
    std::vector<Case> cases = {
        {"safenet", "HSM/verify-pin", {{"pin", encrypted("1234")}}, verified},
        {"camerfirma", "HSM/verify-pin", {{"pin", encrypted("1234")}}, verified},
        // No declared rules outside SafeNet.
        {"certigna", "HSM/verify-pin", {{"pin", encrypted("1234")}, {"timeout", 9}}, verified},
        {"safenet", "HSM/verify-pin", {{"pin", encrypted("9999")}}, nullptr, VRKError::InvalidPinError},
        // No PIN: InvalidInput without a dialog; the dialog itself is not there on Linux.
        {"safenet", "HSM/verify-pin", {{"osDialog", false}}, nullptr, VRKError::InvalidInput},
        {"certigna", "HSM/verify-pin", json::object(), nullptr, VRKError::DialogNotImplemented},
        // A plain PIN does not decrypt: it counts as absent.
        {"camerfirma", "HSM/verify-pin", {{"pin", "1234"}, {"osDialog", false}}, nullptr, VRKError::InvalidInput},
        {"safenet", long_id + "/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::InvalidInput, false},
        {"safenet", "HSM/verify-pin", {{"pin", encrypted("1234")}, {"timeout", 9}}, nullptr, VRKError::InvalidInput,
         false},
        {"safenet", "HSM/verify-pin", {{"pin", ""}}, nullptr, VRKError::InvalidInput, false},
        {"camerfirma", long_id + "/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::ReaderNotFound},
        {"safenet", "ELSE/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::PKCS11Exception},
        {"certigna", "ELSE/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::PKCS11Exception},
        {"certinomis", "HSM/verify-pin", {{"pin", encrypted("1234")}, {"timeout", 9}}, verified},
        {"chambersign", "HSM/verify-pin", {{"pin", encrypted("1234")}}, verified},
        {"eherkenning", "HSM/verify-pin", {{"pin", encrypted("1234")}}, verified},
        {"chambersign", "HSM/verify-pin", {{"pin", encrypted("9999")}}, nullptr, VRKError::InvalidPinError},
        {"eherkenning", "HSM/verify-pin", {{"pin", "1234"}, {"osDialog", false}}, nullptr, VRKError::InvalidInput},
        {"certinomis", long_id + "/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::ReaderNotFound},
        {"eherkenning", "ELSE/verify-pin", {{"pin", encrypted("1234")}}, nullptr, VRKError::PKCS11Exception},
    };
    // Every vendor of the table verifies once: one no case above verifies gets the plain verification.
    for (const std::string& vendor : kVendors)
        if (std::ranges::none_of(cases, [&](const Case& c) { return c.vendor == vendor && c.data == verified; }))
            cases.push_back({vendor, "HSM/verify-pin", {{"pin", encrypted("1234")}}, verified});
    run(cases);
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(counted_since(before, vendor, "VERIFY_PIN"), 1);
    }
    // Verification keeps no PIN for the signing rows.
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "sign", sign_body("x", std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, ValidationHasTheTokenVerifyASignatureUnderTheBulkPin) {
    const std::string hash = "the hash text";
    const std::string signature = openssl_signature(hash, "sha256");
    const std::string by_auth_key = openssl_signature(hash, "sha256", false, kAuthKey);
    const std::string other = openssl_signature("other bytes", "sha256");
    const json valid = {{"valid", true}};
    json blank = validate_body(hash, signature, encrypted("1234"));
    blank["algorithm"] = "  ";
    const auto before = uses();
    run({
        {"safenet", "HSM/validate", validate_body(hash, signature, encrypted("1234")), valid},
        {"camerfirma", "HSM/validate", patched(validate_body(hash, by_auth_key, encrypted("1234")), {{"id", kAuthId}}),
         valid},
        // Without "id" the non-repudiation key checks: the other key's signature does not verify.
        {"certinomis", "HSM/validate", validate_body(hash, by_auth_key, encrypted("1234")), nullptr,
         VRKError::PKCS11Exception},
        {"certinomis", "HSM/validate", validate_body(hash, signature, encrypted("1234")), valid},
        {"eherkenning", "HSM/validate", patched(validate_body(hash, signature, encrypted("1234")), {{"id", kSignerId}}),
         valid},
        {"eherkenning", "HSM/validate", validate_body(hash, "%%%", encrypted("1234")), nullptr,
         VRKError::DecodingError},
        {"eherkenning", "HSM/validate", patched(validate_body(hash, signature, encrypted("1234")), {{"id", "Bw=="}}),
         nullptr, VRKError::CertificateNotFoundError},
        {"eherkenning", "ELSE/validate", validate_body(hash, signature, encrypted("1234")), nullptr,
         VRKError::PKCS11ReaderException},
        {"chambersign", "HSM/validate", validate_body(hash, signature, encrypted("1234")), nullptr,
         VRKError::NotSupported, false},
        {"safenet", "HSM/validate", validate_body(hash, other, encrypted("1234")), nullptr, VRKError::PKCS11Exception},
        {"certigna", "HSM/validate", validate_body(hash, "@@", encrypted("1234")), nullptr, VRKError::DecodingError},
        // A refused login: the token's flags decide, plain SoftHSM flags give the general error.
        {"safenet", "HSM/validate", validate_body(hash, signature, encrypted("9999")), nullptr,
         VRKError::PKCS11Exception},
        {"safenet", "HSM/validate", validate_body(hash, signature, std::nullopt), nullptr, VRKError::InvalidInput},
        {"safenet", "ELSE/validate", validate_body(hash, signature, encrypted("1234")), nullptr,
         VRKError::PKCS11ReaderException},
        {"camerfirma", "HSM/validate", blank, nullptr, VRKError::InvalidAlgorithm, false},
        // No declared rules, SafeNet included.
        {"safenet", "HSM/validate", patched(validate_body(hash, signature, encrypted("1234")), {{"timeout", 9}}),
         valid},
    });
    EXPECT_EQ(counted_since(before, "safenet", "SIGN"), 2);
    EXPECT_EQ(counted_since(before, "camerfirma", "SIGN"), 1);
    EXPECT_EQ(counted_since(before, "certigna", "SIGN"), 0);
    EXPECT_EQ(counted_since(before, "certinomis", "SIGN"), 1);
    EXPECT_EQ(counted_since(before, "eherkenning", "SIGN"), 1);
    EXPECT_EQ(counted_since(before, "chambersign", "SIGN"), 0);

    // A validation with bulk keeps its PIN for every module's signing.
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "validate?bulk=true",
                           validate_body(hash, signature, encrypted("1234")))),
              valid);
    EXPECT_EQ(data_of(post(reader("camerfirma", "HSM") + "sign", sign_body(hash, std::nullopt))),
              json({{"data", signature}}));
    // And a validation with the cached PIN leaves it there; bulk=false empties it.
    EXPECT_EQ(data_of(post(reader("safenet", "HSM") + "validate", validate_body(hash, signature, std::nullopt))),
              valid);
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "validate?bulk=false",
                            validate_body(hash, signature, std::nullopt))),
              error(VRKError::InvalidInput));
    EXPECT_EQ(error_of(post(reader("camerfirma", "HSM") + "sign", sign_body(hash, std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, AuthenticationSignsTheChallengeWithoutTheBulkPin) {
    const std::string challenge = "the challenge";
    const std::string signature = openssl_signature(challenge, "sha256");
    const std::string by_auth_key = openssl_signature(challenge, "sha256", false, kAuthKey);
    json blank = auth_body(challenge, encrypted("1234"));
    blank["algorithm"] = "  ";
    const auto before = uses();
    run({
        {"camerfirma", "HSM/authenticate", auth_body(challenge, encrypted("1234")), {{"data", signature}}},
        {"certigna", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"id", kAuthId}}),
         {{"data", by_auth_key}}},
        // Without "id", the last non-repudiation certificate's key signs.
        {"eherkenning", "HSM/authenticate", auth_body(challenge, encrypted("1234")), {{"data", signature}}},
        {"chambersign", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"algorithm", "SHA256"}}),
         {{"data", signature}}},
        {"certinomis", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"id", kAuthId}}),
         {{"data", by_auth_key}}},
        // Every refusal of the token step is one error, whatever the token's flags.
        {"eherkenning", "HSM/authenticate", auth_body(challenge, encrypted("9999")), nullptr,
         VRKError::PKCS11Exception},
        {"eherkenning", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"data", "%%%"}}),
         nullptr, VRKError::PKCS11Exception},
        {"chambersign", "ELSE/authenticate", auth_body(challenge, encrypted("1234")), nullptr,
         VRKError::PKCS11ReaderException},
        {"certinomis", "HSM/authenticate", blank, nullptr, VRKError::InvalidAlgorithm, false},
        // Every refusal of the token step is one error.
        {"camerfirma", "HSM/authenticate", auth_body(challenge, encrypted("9999")), nullptr,
         VRKError::PKCS11Exception},
        {"camerfirma", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"data", "%%%"}}),
         nullptr, VRKError::PKCS11Exception},
        {"camerfirma", "HSM/authenticate", blank, nullptr, VRKError::InvalidAlgorithm, false},
        {"safenet", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"timeout", 9}}), nullptr,
         VRKError::InvalidInput, false},
        {"safenet", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"id", ""}}), nullptr,
         VRKError::InvalidInput, false},
        {"certigna", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"timeout", 9}}),
         {{"data", signature}}},
        {"safenet", "ELSE/authenticate", auth_body(challenge, encrypted("1234")), nullptr,
         VRKError::PKCS11ReaderException},
        {"safenet", "HSM/authenticate", patched(auth_body(challenge, encrypted("1234")), {{"id", "Bw=="}}), nullptr,
         VRKError::CertificateNotFoundError},
    });
    EXPECT_EQ(counted_since(before, "camerfirma", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "certigna", "AUTHENTICATE"), 2);
    EXPECT_EQ(counted_since(before, "eherkenning", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "chambersign", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "certinomis", "AUTHENTICATE"), 1);

    // A cached PIN is neither used nor changed.
    ASSERT_EQ(data_of(post(reader("safenet", "HSM") + "sign?bulk=true", sign_body(challenge, encrypted("1234")))),
              json({{"data", signature}}));
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "authenticate", auth_body(challenge, std::nullopt))),
              error(VRKError::InvalidInput));
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "sign", sign_body(challenge, std::nullopt))),
              json({{"data", signature}}));
}

// sign_raw: eHerkenning digests the data by the algorithm's mechanism, and the
// token hashes that digest again under the same mechanism; the others sign as
// sign does.
TEST_F(Pkcs11VendorPins, SignRawDigestsFirstWhereTheModuleSaysSo) {
    const std::string text = "the text F";
    const auto before = uses();
    run({
        {"eherkenning", "HSM/sign_raw", sign_body(text, encrypted("1234")),
         {{"data", openssl_signature(text, "sha256", true)}}},
        {"eherkenning", "HSM/sign_raw", sign_body(text, encrypted("1234"), "SHA512"),
         {{"data", openssl_signature(text, "sha512", true)}}},
        {"eherkenning", "HSM/sign", patched(sign_body(text, encrypted("1234")), {{"id", kAuthId}}),
         {{"data", openssl_signature(text, "sha256", false, kAuthKey)}}},
        {"certinomis", "HSM/sign_raw", sign_body(text, encrypted("1234"), "sha384"),
         {{"data", openssl_signature(text, "sha384")}}},
        // Not base64: sign_raw refuses before any PIN, sign only after it.
        {"eherkenning", "HSM/sign_raw", patched(sign_body(text, std::nullopt), {{"data", "%%%"}}), nullptr,
         VRKError::DecodingError},
        {"eherkenning", "HSM/sign", patched(sign_body(text, std::nullopt), {{"data", "%%%"}, {"osDialog", true}}),
         nullptr, VRKError::DialogNotImplemented},
        {"chambersign", "HSM/sign_raw", patched(sign_body(text, encrypted("1234")), {{"data", "%%%"}}), nullptr,
         VRKError::DecodingError},
    });
    EXPECT_EQ(counted_since(before, "eherkenning", "SIGN"), 3);
    EXPECT_EQ(counted_since(before, "certinomis", "SIGN"), 1);
    EXPECT_EQ(counted_since(before, "chambersign", "SIGN"), 0);
}

// One bulk PIN for all modules: kept by ChamberSign, used by Certinomis and
// eHerkenning, never by authentication; ChamberSign's validate leaves it.
TEST_F(Pkcs11VendorPins, TheBulkPinCrossesModulesAndAnUnsupportedValidationLeavesIt) {
    const std::string text = "the text F";
    const std::string hash = "a test hash";
    // ChamberSign advertises sha256 only, and signs sha512 all the same.
    ASSERT_EQ(data_of(post(reader("chambersign", "HSM") + "sign?bulk=true",
                           sign_body(text, encrypted("1234"), "sha512"))),
              json({{"data", openssl_signature(text, "sha512")}}));
    EXPECT_EQ(data_of(post(reader("certinomis", "HSM") + "sign_raw", sign_body(text, std::nullopt))),
              json({{"data", openssl_signature(text, "sha256")}}));
    EXPECT_EQ(data_of(post(reader("eherkenning", "HSM") + "validate",
                           validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              json({{"valid", true}}));
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "validate",
                            validate_body(hash, openssl_signature("another", "sha256"), std::nullopt))),
              error(VRKError::PKCS11Exception));
    const std::size_t lines = count_of("validate_signature unsupported");
    EXPECT_EQ(error_of(post(reader("chambersign", "HSM") + "validate?bulk=false",
                            validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              error(VRKError::NotSupported));
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of("validate_signature unsupported") == lines + 1; }));
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "authenticate", auth_body(text, std::nullopt))),
              error(VRKError::InvalidInput));
    // Still cached: a signature without PIN goes through.
    EXPECT_EQ(data_of(post(reader("eherkenning", "HSM") + "sign", sign_body(text, std::nullopt))),
              json({{"data", openssl_signature(text, "sha256")}}));
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "validate?bulk=false",
                            validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              error(VRKError::InvalidInput));
    EXPECT_EQ(error_of(post(reader("certinomis", "HSM") + "sign", sign_body(text, std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, NoPinIsLoggedOrWritten) {
    const std::string pin = encrypted("1234");
    ASSERT_EQ(post(reader("safenet", "HSM") + "verify-pin", {{"pin", pin}}).status, 200);
    ASSERT_EQ(post(reader("certigna", "HSM") + "authenticate", auth_body("x", pin)).status, 200);
    ASSERT_EQ(post(reader("camerfirma", "HSM") + "validate?bulk=true",
                   validate_body("x", openssl_signature("x", "sha256"), pin))
                  .status,
              200);
    ASSERT_EQ(post(reader("eherkenning", "HSM") + "sign_raw?bulk=true", sign_body("x", pin)).status, 200);
    ASSERT_EQ(post(reader("chambersign", "HSM") + "authenticate", auth_body("x", pin)).status, 200);
    vrk::test::expect_no_secret(output(), {pin, "\"1234\"", "pin\":\"1234", "Some(\"1234\")"});
    for (const auto& entry : fs::recursive_directory_iterator(api().folder())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = vrk::test::read_text(entry.path());
        EXPECT_EQ(text.find(pin), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("\"1234\""), std::string::npos) << entry.path();
    }
}

// What SoftHSM cannot do, with the scripted module: PIN flags after a refused
// login, a second slot, a held C_Sign. Readers "one" and "two", PIN 1234 and
// 5678; after a refused login the first reports its final try, the second its
// PIN locked. C_Sign on the first slot waits for the file "release".
class Pkcs11VendorFake : public Pkcs11Vendors {
protected:
    static constexpr unsigned long kInitialized = 0x8, kFinalTry = 0x20000, kLocked = 0x40000;
    static void SetUpTestSuite() {
        json one = vrk::test::fake_slot(1, "Reader One");
        json two = vrk::test::fake_slot(2, "Reader Two");
        const json objects = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", "Q0VSVA=="}},
                                          json{{"class", "private_key"}, {"id", "AQ=="}},
                                          json{{"class", "public_key"}, {"id", "AQ=="}}});
        one.update({{"objects", objects}, {"flags", kInitialized}, {"flags_after_refusal", kInitialized | kFinalTry},
                    {"hold_sign_file", (hold_.path() / "release").string()}});
        two.update({{"objects", objects}, {"pin", "5678"}, {"flags", kInitialized},
                    {"flags_after_refusal", kInitialized | kLocked}});
        // Slot 3: two non-repudiation certificates, a key for the second only;
        // slot 4: a token without objects.
        json three = vrk::test::fake_slot(3, "Reader Three");
        three["objects"] = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", signer_der("A")}},
                                        json{{"class", "certificate"}, {"id", "Ag=="}, {"value", signer_der("B")}},
                                        json{{"class", "private_key"}, {"id", "Ag=="}}});
        json four = vrk::test::fake_slot(4, "Reader Four");
        fake_ = new vrk::test::FakeModule(
            json{{"slots", json::array({one, two, three, four})}, {"signature", kSignature}});
        start({.scenario = {{"readers",
                             {{{"id", "one"}, {"name", "Reader One"}},
                              {{"id", "two"}, {"name", "Reader Two"}},
                              {{"id", "three"}, {"name", "Reader Three"}},
                              {{"id", "four"}, {"name", "Reader Four"}}}}},
               .args = {"--workers", "2", "-k", "--pkcs11.trusted-folder", vrk::test::FakeModule::folder()},
               .log = "vrk_api_main=info,vrk_api=debug",
               .env = {{"VRK_FAKE_PKCS11_SCRIPT", std::getenv("VRK_FAKE_PKCS11_SCRIPT")},
                       {"VRK_FAKE_PKCS11_LOG", std::getenv("VRK_FAKE_PKCS11_LOG")},
                       // No idle release between a test's requests.
                       {"VRK_PKCS11_IDLE_MS", "600000"}}});
    }
    static void TearDownTestSuite() {
        Pkcs11Vendors::TearDownTestSuite();
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        Pkcs11Vendors::SetUp();
        const std::string library = vrk::test::FakeModule::path();
        ASSERT_EQ(data_of(post(kConfig, {{"linux", library}})), json({{"linux", library}}));
        ASSERT_EQ(data_of(get(token("safenet") + "reset-bulk-pin")), json(true));
    }
    static json validate_body(std::optional<std::string> pin) {
        json body = {{"algorithm", "sha256"}, {"hash", "h"}, {"signedHash", kSignature}, {"osDialog", false},
                     {"id", "AQ=="}};
        if (pin) body["pin"] = *pin;
        return body;
    }
    static json signing_body(std::optional<std::string> pin) {
        json body = sign_body("data", std::move(pin));
        body["id"] = "AQ==";
        return body;
    }
    // A self-signed certificate whose key usage is nonRepudiation alone, as
    // base64 DER.
    static std::string signer_der(const std::string& name) {
        const std::string d = hold_.path().string();
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/" + name +
                                    ".key -outform DER -out " + d + "/" + name + ".der -subj /CN=" + name +
                                    " -days 2 -addext keyUsage=nonRepudiation 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return vrk::base64::encode(vrk::test::read_text(hold_.path() / (name + ".der")));
    }
    static std::size_t calls(const std::string& call) {
        const auto lines = fake_->calls();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), call));
    }

    static inline const std::string kSignature = vrk::base64::encode("SIG");
    static inline vrk::test::TempDir hold_;
    static inline vrk::test::FakeModule* fake_ = nullptr;
};

TEST_F(Pkcs11VendorFake, ARefusedLoginAnswersByTheTokenFlags) {
    const struct {
        std::string vendor, reader, row;
        json body;
        VRKError error;
    } cases[] = {
        {"safenet", "one", "verify-pin", {{"pin", "0000"}}, VRKError::InvalidPin1RetriesRemaining},
        {"camerfirma", "one", "validate", validate_body("0000"), VRKError::InvalidPin1RetriesRemaining},
        {"certigna", "two", "verify-pin", {{"pin", "0000"}}, VRKError::PinBlockedError},
        {"safenet", "two", "validate", validate_body("0000"), VRKError::PinBlockedError},
        {"eherkenning", "one", "verify-pin", {{"pin", "0000"}}, VRKError::InvalidPin1RetriesRemaining},
        {"certinomis", "two", "validate", validate_body("0000"), VRKError::PinBlockedError},
        {"chambersign", "two", "sign", signing_body("0000"), VRKError::PinBlockedError},
        // Authentication answers every refusal alike, whatever the flags say.
        {"eherkenning", "two", "authenticate", signing_body("0000"), VRKError::PKCS11Exception},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor + " " + c.reader + " " + c.row);
        EXPECT_EQ(error_of(post(reader(c.vendor, c.reader) + c.row, c.body)), error(c.error));
    }
    // No PIN and no dialog: no login at all.
    const std::size_t logins = fake_->calls_of("C_Login").size();
    EXPECT_EQ(error_of(post(reader("safenet", "one") + "verify-pin", {{"osDialog", false}})),
              error(VRKError::InvalidInput));
    EXPECT_EQ(fake_->calls_of("C_Login").size(), logins);
    EXPECT_EQ(data_of(post(reader("safenet", "two") + "verify-pin", {{"pin", "5678"}})), json({{"verified", true}}));
}

TEST_F(Pkcs11VendorFake, ACachedPinTheTokenRefusesIsDropped) {
    ASSERT_EQ(data_of(post(reader("certigna", "two") + "validate?bulk=true", validate_body("5678"))),
              json({{"valid", true}}));
    // The cached 5678 is not the first token's PIN: refused, and dropped.
    EXPECT_EQ(error_of(post(reader("safenet", "one") + "validate", validate_body(std::nullopt))),
              error(VRKError::InvalidPin1RetriesRemaining));
    EXPECT_EQ(error_of(post(reader("camerfirma", "two") + "sign", signing_body(std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorFake, AHeldSignatureHoldsTheBulkPinOnlyForTheRowsThatTakeIt) {
    using namespace std::chrono_literals;
    const std::size_t cached_lines = count_of("Cached pin: ");
    auto held = std::async(std::launch::async,
                           [] { return post(reader("safenet", "one") + "sign?bulk=true", signing_body("1234")); });
    ASSERT_TRUE(vrk::test::wait_until([] { return !fake_->calls_of("C_Sign length").empty(); }));
    auto validation = std::async(std::launch::async, [] {
        return post(reader("certigna", "two") + "validate", validate_body("5678"));
    });
    auto reset = std::async(std::launch::async, [] { return get(token("camerfirma") + "reset-bulk-pin"); });
    // The rows without the bulk-PIN lock, and the other slot, answer meanwhile.
    json auth = {{"algorithm", "sha256"}, {"data", vrk::base64::encode("c")}, {"pin", "5678"}, {"id", "AQ=="},
                 {"osDialog", false}};
    EXPECT_EQ(data_of(post(reader("certigna", "two") + "authenticate", auth)), json({{"data", kSignature}}));
    EXPECT_EQ(data_of(get(reader("certigna", "two") + "info"))["info"]["label"], "Fake Token");
    EXPECT_EQ(get("/alive").status, 200);
    EXPECT_EQ(validation.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(count_of("Cached pin: "), cached_lines + 1);

    vrk::test::write_text(hold_.path() / "release", "");
    EXPECT_EQ(data_of(held.get()), json({{"data", kSignature}}));
    EXPECT_EQ(data_of(validation.get()), json({{"valid", true}}));
    EXPECT_EQ(data_of(reset.get()), json(true));
    // The validation's "Cached pin" line comes only now. Whether it reads true
    // or false depends on which of the two waiting requests took the lock
    // first (the reset empties the cache), which their arrival decides.
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of("Cached pin: ") == cached_lines + 2; }));
    std::filesystem::remove(hold_.path() / "release");
}

// Without "id", the last non-repudiation certificate in the token's order
// signs; the listing and the signature share one initialisation of the library.
TEST_F(Pkcs11VendorFake, WithoutAnIdTheLastNonRepudiationCertificateSigns) {
    const json listed = data_of(get(reader("safenet", "three") + "nonrepudiation-cert"));
    ASSERT_EQ(listed["certificates"].size(), 2u);
    EXPECT_EQ(listed["certificates"][0]["id"], "AQ==");
    EXPECT_EQ(listed["certificates"][1]["id"], "Ag==");
    const std::size_t initialized = calls("C_Initialize");
    for (const char* vendor : {"safenet", "camerfirma", "eherkenning"}) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(data_of(post(reader(vendor, "three") + "sign", sign_body("data", "1234"))),
                  json({{"data", kSignature}}));
    }
    // With the first one's "id": it has no key.
    EXPECT_EQ(error_of(post(reader("safenet", "three") + "sign", patched(sign_body("data", "1234"), {{"id", "AQ=="}}))),
              error(VRKError::PKCS11Exception));
    EXPECT_EQ(calls("C_Initialize"), initialized);
}

// A token without any object.
TEST_F(Pkcs11VendorFake, AnEmptyTokenHasNoCertificateToListOrSignWith) {
    const auto before = uses();
    const struct {
        std::string vendor, method, row;
        json body;
        std::optional<json> data;
        VRKError error = VRKError::CertificateNotFoundError;
    } cases[] = {
        {"safenet", "GET", "cert-list", nullptr, std::nullopt},
        {"camerfirma", "GET", "cert-list?filter=nonRepudiationCertificate", nullptr, std::nullopt},
        // A filter that chooses no kind reads nothing from the list.
        {"camerfirma", "GET", "cert-list?filter=rootCertificate", nullptr, json::object()},
        {"safenet", "GET", "nonrepudiation-cert", nullptr, std::nullopt},
        {"certigna", "GET", "authentication-cert", nullptr, std::nullopt},
        {"safenet", "POST", "sign", sign_body("data", "1234"), std::nullopt},
        {"chambersign", "POST", "authenticate", sign_body("data", "1234"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor + " " + c.row);
        const auto answer = c.method == "GET" ? get(reader(c.vendor, "four") + c.row)
                                              : post(reader(c.vendor, "four") + c.row, c.body);
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), error(c.error));
        }
    }
    // Only the answered list counted a use.
    EXPECT_EQ(counted_since(before, "camerfirma", "READ"), 1);
    EXPECT_EQ(counted_since(before, "safenet", "READ") + counted_since(before, "safenet", "SIGN"), 0);
}

// A use that cannot be counted after a bulk signature: the answer is the
// counter's error, and the PIN stays cached for the next bulk signature.
TEST_F(Pkcs11VendorFake, AFailedCountAfterABulkSignatureKeepsThePin) {
    ASSERT_EQ(data_of(post(reader("certigna", "two") + "verify-pin", {{"pin", "5678"}})), json({{"verified", true}}));
    const fs::path cert = api().folder() / "device_x509_der.pub";
    const std::string cert_text = vrk::test::read_text(cert);
    fs::remove(cert);
    const std::size_t signatures = calls("C_Sign");
    EXPECT_EQ(error_of(post(reader("safenet", "three") + "sign?bulk=true", sign_body("data", "1234"))),
              (ApiError{400, 113140}));
    vrk::test::write_text(cert, cert_text);
    EXPECT_EQ(calls("C_Sign"), signatures + 1);

    EXPECT_EQ(data_of(post(reader("camerfirma", "three") + "sign?bulk=true", sign_body("data", std::nullopt))),
              json({{"data", kSignature}}));
    EXPECT_EQ(calls("C_Sign"), signatures + 2);
}

}  // namespace
