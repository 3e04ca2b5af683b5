// The PKCS#11 vendor modules against the scripted PKCS#11 module: refused
// logins by the token flags, cached PINs the token refuses, held signatures,
// certificate choice, an empty token and a failed count.
#include "pkcs11_vendors_suite.hpp"

namespace {

using namespace vrk::test::pkcs11_vendors;
using vrk::test::pkcs11_vendors::reader;  // not the namespace of that name

// PIN locked. C_Sign on the first slot waits for the file "release".
class Pkcs11VendorFake : public Pkcs11Vendors {
protected:
    static constexpr unsigned long kInitialized = 0x8, kFinalTry = 0x20000, kLocked = 0x40000;
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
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
        if (HasFatalFailure() || IsSkipped()) return;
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
