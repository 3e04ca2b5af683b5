// The PIN rows of the PKCS#11 vendor modules in secure mode, against
// SoftHSM2 (pkcs11_vendors_suite.hpp): verify-pin, validation, authentication,
// raw signatures and the bulk PIN across modules; no PIN logged or written.
#include "pkcs11_vendors_suite.hpp"

namespace {

using namespace vrk::test::pkcs11_vendors;
using vrk::test::pkcs11_vendors::reader;  // not the namespace of that name

// The PIN rows in secure mode: PINs travel encrypted for the device key.
class Pkcs11VendorPins : public Pkcs11Vendors {
protected:
    // The test framework runs this once for the whole class, so one server process answers all the
    // tests below. A bulk PIN, use counts and log lines can therefore carry over from one test to
    // the next, which is why SetUp empties the PIN cache and the tests compare counts with a value
    // taken beforehand.
    static void SetUpTestSuite() { start_with({"--workers", "2"}); }
    void SetUp() override {
        Pkcs11Vendors::SetUp();
        // A fatal failure or a skip inside the base SetUp only returns from that function, so it
        // has to be checked here. Without the check the steps below would run against a server or
        // token that may not be ready.
        if (HasFatalFailure() || IsSkipped()) return;
        use_softhsm();
        // The PIN cache is shared by the modules, so one reset through safenet clears it for every
        // vendor. Several tests expect a request without a PIN to be refused, and
        // NoPinIsLoggedOrWritten ends with a PIN still cached; without the reset the result would
        // depend on the order of the tests.
        ASSERT_EQ(data_of(get(token("safenet") + "reset-bulk-pin")), json(true));
        // Marked last, so that the requests made during the set-up do not show up in what a test
        // later reads from the journal.
        api().mark_journal();
    }
    static std::string encrypted(const std::string& pin) { return vrk::test::encrypt_for_device(api(), pin); }
    // Without a PIN the "pin" key is left out altogether rather than sent as null. Because
    // "osDialog" is false, such a body is answered with InvalidInput; with the dialog allowed the
    // answer would be DialogNotImplemented, as the verify-pin table shows.
    static json auth_body(const std::string& data, std::optional<std::string> pin) {
        json body = {{"algorithm", "sha256"}, {"data", vrk::base64::encode(data)}, {"osDialog", false}};
        if (pin) body["pin"] = *pin;
        return body;
    }

    // One row of a request table. A null data selects the error branch in run, and only then does
    // error matter; a row that gives nullptr but no error expects VRKGenericError.
    struct Case {
        std::string vendor;
        std::string route;   // "<reader>/<row>"
        json body;
        json data;           // the answer's data, or null for an error
        VRKError error = VRKError::VRKGenericError;
        bool touches_token = true;  // false: answered before any reader lookup
    };
    // Sends the rows in order to the same server, so whatever one row leaves behind is there for
    // the next. The checks are EXPECTs: a failing row is reported and the remaining rows still
    // run, which keeps the use counts checked afterwards meaningful.
    static void run(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Both parts are cut because a route can hold a reader id of 10001 characters, which
            // would drown the failure message.
            SCOPED_TRACE(c.vendor + " " + c.route.substr(0, 40) + " " + c.body.dump().substr(0, 80));
            // Splits at the first slash: for "HSM/verify-pin" slash is 3, so the reader is "HSM"
            // and the row is "verify-pin". A reader id in a table must therefore not contain a
            // slash itself.
            const std::size_t slash = c.route.find('/');
            // A fresh mark for each row, so that the journal check below sees this request alone
            // and not the token traffic of earlier rows.
            api().mark_journal();
            const auto answer =
                post(reader(c.vendor, c.route.substr(0, slash)) + c.route.substr(slash + 1), c.body);
            if (c.data.is_null()) {
                EXPECT_EQ(error_of(answer), error(c.error)) << answer.body;
            } else {
                EXPECT_EQ(data_of(answer), c.data) << answer.body;
            }
            // This works in one direction only. A false flag demands an empty journal, while the
            // default true demands nothing, so a row left at the default does not prove that the
            // token was reached.
            if (!c.touches_token) {
                EXPECT_TRUE(journal().empty());
            }
        }
    }
};

TEST_F(Pkcs11VendorPins, VerifyPinLogsInWithTheBodyPinOnly) {
    // An overlong reader id separates the vendors: safenet refuses it with InvalidInput before any
    // lookup, while camerfirma and certinomis answer ReaderNotFound.
    const std::string long_id(10001, 'r');
    const json verified = {{"verified", true}};
    const auto before = uses();
    // Not const, because the loop after the table appends a row for each vendor in kVendors that
    // has no successful one yet. A vendor added to that list is thus covered without touching the
    // table.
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
    // Exactly one use per vendor, since each has exactly one row that expects verified and the
    // refused rows count nothing. A second successful row for a vendor in the table would make its
    // count 2 and fail here.
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(counted_since(before, vendor, "VERIFY_PIN"), 1);
    }
    // Verification keeps no PIN for the signing rows.
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "sign", sign_body("x", std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, ValidationHasTheTokenVerifyASignatureUnderTheBulkPin) {
    // The "hash" field is treated as the message and need not be a finished digest: this text has
    // 13 bytes, not the 32 of a SHA-256 value, and a signature made over it with sha256 validates.
    const std::string hash = "the hash text";
    const std::string signature = openssl_signature(hash, "sha256");
    // A correct signature over the same text, but by the second key. It validates only when "id"
    // names that key, so the rows using it show which key the module picked.
    const std::string by_auth_key = openssl_signature(hash, "sha256", false, kAuthKey);
    // Well-formed but made over different bytes, so it passes decoding and fails in the token with
    // PKCS11Exception. The "@@" and "%%%" rows fail one step earlier, with DecodingError.
    const std::string other = openssl_signature("other bytes", "sha256");
    const json valid = {{"valid", true}};
    json blank = validate_body(hash, signature, encrypted("1234"));
    // An algorithm of blanks only is refused with InvalidAlgorithm before any reader lookup,
    // although the rest of the body is valid.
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
    // Validations are counted under "SIGN", and only successful ones: safenet gets 2, from the
    // plain row and the one with "timeout", while certigna gets 0 because its only row does not
    // decode. These checks must stay above the bulk requests below, whose successful validations
    // would raise the counts.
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
    // No PIN is sent, so this succeeds only with the one certigna's validation has just left in
    // the cache. The answer can be compared byte for byte because signing the same text with the
    // same key gives the same signature each time.
    EXPECT_EQ(data_of(post(reader("camerfirma", "HSM") + "sign", sign_body(hash, std::nullopt))),
              json({{"data", signature}}));
    // And a validation with the cached PIN leaves it there; bulk=false empties it.
    EXPECT_EQ(data_of(post(reader("safenet", "HSM") + "validate", validate_body(hash, signature, std::nullopt))),
              valid);
    // The cache is emptied before the request looks for a PIN, so this body, which was valid a
    // moment ago, is now refused itself.
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "validate?bulk=false",
                            validate_body(hash, signature, std::nullopt))),
              error(VRKError::InvalidInput));
    // Asked through another vendor, to show that the PIN is gone for all modules and was not
    // merely ignored by the request above.
    EXPECT_EQ(error_of(post(reader("camerfirma", "HSM") + "sign", sign_body(hash, std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, AuthenticationSignsTheChallengeWithoutTheBulkPin) {
    const std::string challenge = "the challenge";
    // The expected answers come from openssl and not from the service. There is one per key, so a
    // module that signs with the wrong key gives a different value and fails its row.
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
    // Only signed challenges count, under "AUTHENTICATE" and not "SIGN". certigna has two, the row
    // with kAuthId and the one with the undeclared "timeout" that only safenet refuses; the others
    // have one each, and their refused rows add nothing.
    EXPECT_EQ(counted_since(before, "camerfirma", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "certigna", "AUTHENTICATE"), 2);
    EXPECT_EQ(counted_since(before, "eherkenning", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "chambersign", "AUTHENTICATE"), 1);
    EXPECT_EQ(counted_since(before, "certinomis", "AUTHENTICATE"), 1);

    // A cached PIN is neither used nor changed.
    ASSERT_EQ(data_of(post(reader("safenet", "HSM") + "sign?bulk=true", sign_body(challenge, encrypted("1234")))),
              json({{"data", signature}}));
    // The bulk signature just above put the right PIN in the cache, so InvalidInput here means
    // that authentication did not look there.
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "authenticate", auth_body(challenge, std::nullopt))),
              error(VRKError::InvalidInput));
    // Signing without a PIN through another module still works, which proves that the refused
    // authentication left the cached PIN in place.
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "sign", sign_body(challenge, std::nullopt))),
              json({{"data", signature}}));
}

// sign_raw: eHerkenning digests the data by the algorithm's mechanism, and the
// token hashes that digest again under the same mechanism; the others sign as
// sign does.
TEST_F(Pkcs11VendorPins, SignRawDigestsFirstWhereTheModuleSaysSo) {
    const std::string text = "the text F";
    const auto before = uses();
    // The two eherkenning rows with undecodable data and no PIN rely on the cache that SetUp
    // emptied. With a PIN cached, sign would get past its PIN step and never reach
    // DialogNotImplemented, so the difference in order between the two rows would no longer show.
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
    // sign_raw and sign share the "SIGN" counter: eherkenning reaches 3 with two raw signatures
    // and one ordinary one. The undecodable rows count nothing, which leaves chambersign at 0.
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
    // The PIN was cached by a sha512 request and is used here for a sha256 signature, so the cache
    // keeps the PIN without tying it to an algorithm or a vendor.
    EXPECT_EQ(data_of(post(reader("certinomis", "HSM") + "sign_raw", sign_body(text, std::nullopt))),
              json({{"data", openssl_signature(text, "sha256")}}));
    EXPECT_EQ(data_of(post(reader("eherkenning", "HSM") + "validate",
                           validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              json({{"valid", true}}));
    // A validation that fails in the token does not drop the cached PIN as long as the login
    // itself succeeded; the signature without a PIN further down depends on that.
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "validate",
                            validate_body(hash, openssl_signature("another", "sha256"), std::nullopt))),
              error(VRKError::PKCS11Exception));
    // Taken before the request, because the log belongs to the whole class and the chambersign row
    // of the validation test can already have written this line.
    const std::size_t lines = count_of("validate_signature unsupported");
    // The "bulk=false" matters: on a module that supports validation it would empty the cache.
    // Here the request is refused as NotSupported before that happens, and the later signature
    // without a PIN confirms it.
    EXPECT_EQ(error_of(post(reader("chambersign", "HSM") + "validate?bulk=false",
                            validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              error(VRKError::NotSupported));
    // The log line may arrive after the answer, so the count is polled instead of read once. It
    // has to be exactly one more than before.
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of("validate_signature unsupported") == lines + 1; }));
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "authenticate", auth_body(text, std::nullopt))),
              error(VRKError::InvalidInput));
    // Still cached: a signature without PIN goes through.
    EXPECT_EQ(data_of(post(reader("eherkenning", "HSM") + "sign", sign_body(text, std::nullopt))),
              json({{"data", openssl_signature(text, "sha256")}}));
    // The same query on a module that does validate: now the cache is emptied first, and the
    // request finds no PIN for itself.
    EXPECT_EQ(error_of(post(reader("eherkenning", "HSM") + "validate?bulk=false",
                            validate_body(hash, openssl_signature(hash, "sha256"), std::nullopt))),
              error(VRKError::InvalidInput));
    // certinomis signed without a PIN earlier in this test, so its refusal now shows that the
    // shared cache is empty.
    EXPECT_EQ(error_of(post(reader("certinomis", "HSM") + "sign", sign_body(text, std::nullopt))),
              error(VRKError::InvalidInput));
}

TEST_F(Pkcs11VendorPins, NoPinIsLoggedOrWritten) {
    // Encrypted once and reused in every request, so that the searches below look for exactly the
    // text that was sent.
    const std::string pin = encrypted("1234");
    // Each request must succeed before the searches mean anything, since a PIN refused early might
    // never reach the code that could log or store it. The two requests with "bulk=true" also put
    // the PIN through the cache.
    ASSERT_EQ(post(reader("safenet", "HSM") + "verify-pin", {{"pin", pin}}).status, 200);
    ASSERT_EQ(post(reader("certigna", "HSM") + "authenticate", auth_body("x", pin)).status, 200);
    ASSERT_EQ(post(reader("camerfirma", "HSM") + "validate?bulk=true",
                   validate_body("x", openssl_signature("x", "sha256"), pin))
                  .status,
              200);
    ASSERT_EQ(post(reader("eherkenning", "HSM") + "sign_raw?bulk=true", sign_body("x", pin)).status, 200);
    ASSERT_EQ(post(reader("chambersign", "HSM") + "authenticate", auth_body("x", pin)).status, 200);
    // Looks for the encrypted text and for the plain PIN in the shapes a leak would take: a quoted
    // value, a JSON member and a debug print of an optional value. A bare 1234 is not searched
    // for, as those digits can occur by chance in times or ids.
    vrk::test::expect_no_secret(output(), {pin, "\"1234\"", "pin\":\"1234", "Some(\"1234\")"});
    // Searches the server's folder with all its subfolders, after the requests, so that files
    // written while serving them are included.
    for (const auto& entry : fs::recursive_directory_iterator(api().folder())) {
        // Directories and other special entries have no text to read and are passed over.
        if (!entry.is_regular_file()) continue;
        const std::string text = vrk::test::read_text(entry.path());
        EXPECT_EQ(text.find(pin), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("\"1234\""), std::string::npos) << entry.path();
    }
}

// What SoftHSM cannot do, with the scripted module: PIN flags after a refused
// login, a second slot, a held C_Sign. Readers "one" and "two", PIN 1234 and
// 5678; after a refused login the first reports its final try, the second its

}  // namespace
