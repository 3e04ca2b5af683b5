// The PKCS#11 vendor modules in vrk-api against SoftHSM2 (pkcs11_vendors_suite.hpp):
// the vendor table, the rows without a library, token information,
// certificate lists, each row's errors, signatures and the counted uses.
#include "pkcs11_vendors_suite.hpp"

namespace {

using namespace vrk::test::pkcs11_vendors;
using vrk::test::pkcs11_vendors::reader;  // not the namespace of that name

// A pinned row holds only while its vendor is in the table under that name: a
// renamed vendor would otherwise be held to its descriptor alone.
TEST(Pkcs11VendorTable, EveryPinnedVendorIsAVendorOfTheTable) {
    // Looks the pinned names up in the table, and not the other way round: a vendor that is in the
    // table without a pinned row is allowed, because pinned() then takes its answers from the
    // descriptor.
    for (const auto& row : kPinnedAnswers)
        EXPECT_NE(std::ranges::find(kVendors, row.vendor), kVendors.end()) << row.vendor;
}

// Runs with no library configured, which separates the rows that load one from the rows that
// answer before that step. The server is shared by the tests of the suite, so the tests that need
// SoftHSM2 call use_softhsm() themselves and do not depend on running before or after this one.
TEST_F(Pkcs11Vendors, WithoutALibraryTheTokenRowsAnswerNoPathAndTheOthersStillAnswer) {
    // An earlier test may have configured the SoftHSM2 path on the shared server. Unless it is
    // cleared here, the info requests below would find a library. ASSERT stops the test, since
    // nothing after it means anything with a path still set.
    ASSERT_EQ(data_of(api().request("PATCH", "/v3/modules/pkcs11/apps/token/config/reset", "")), json(true));
    // The library is loaded before the reader is looked up: no card-access call.
    api().mark_journal();
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(error_of(get(reader(vendor, "HSM") + "info")), error(VRKError::NoPKCS11PathKnown));
    }
    // Checked once after the loop, so it covers the info requests of the whole vendor table since
    // the mark.
    EXPECT_TRUE(journal().empty());
    // The reader id carries the vendor's name, for example "nope-certigna", so that the log checks
    // further down can tell which module wrote the line. No such reader exists, which also shows
    // that supported-algorithms looks up neither reader nor library.
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(data_of(get(reader(vendor, "nope-" + vendor) + "supported-algorithms")),
                  json({{"ref", pinned(vendor).algorithms}}));
        // NotSupported, not NoPKCS11PathKnown: the refusal comes before any attempt to load the
        // library.
        EXPECT_EQ(error_of(get(reader(vendor, "HSM") + "biometric")), error(VRKError::NotSupported));
    }
    // Camerfirma and Certigna log the reader on this row. The count of zero further down holds the
    // other four pinned vendors to silence.
    EXPECT_TRUE(logged("using reader:nope-camerfirma"));
    EXPECT_TRUE(logged("using reader:nope-certigna"));
    EXPECT_TRUE(logged("biometric unsupported"));
    EXPECT_EQ(error_of(get(reader("eherkenning", "HSM") + "root-cert")), error(VRKError::NotSupported));
    // Other modules log the same words, so the check is tied to eHerkenning's own log target.
    EXPECT_TRUE(logged_by("eherkenning", "read_root_cert unsupported"));
    // The log keeps the order of the requests: the earlier ones' lines are all there by now.
    for (const std::string vendor : {"safenet", "certinomis", "chambersign", "eherkenning"})
        EXPECT_EQ(count_of("using reader:nope-" + vendor), 0u) << vendor;
    // The body is not JSON and the answer is still NotSupported, not JsonError: the row refuses
    // without parsing what it was sent.
    EXPECT_EQ(error_of(post_raw(reader("eherkenning", "HSM") + "change-pin", "not json")),
              error(VRKError::NotSupported));
    // Every token request logs the module's default libraries, in their Linux form.
    EXPECT_TRUE(logged(R"(Mac path: "/usr/local/lib/libeToken.dylib")"));
    // In a raw string both backslashes are real characters, so the log must hold "C:", two
    // backslashes and then a slash. Writing this as an ordinary literal would need four
    // backslashes.
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/eTPKCS11.dll")"));
    // Some lines say "MacOS path" and others "Mac path". The search is literal, so the two
    // wordings must not be unified here alone.
    EXPECT_TRUE(logged(R"(MacOS path: "/usr/local/lib/libeTPkcs11.dylib")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/eToken.dll")"));
    EXPECT_TRUE(logged(R"(Mac path: "/Applications/tokenadmin.app/Contents/Frameworks/libaetpkss.dylib")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/aetpkssw.dll")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Program Files/Idopte/Smart Card Middleware/bin/idoPKCS.dll")"));
}

// Asks every vendor for the same token, so the replies may differ only in the module part: its
// name and whether the token does the hashing.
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
        // Exactly module, info and infoType: an additional top-level field fails here even though
        // the checks above would not notice it.
        EXPECT_EQ(info.size(), 3u);
        // Order is checked on the raw body because a parsed json object sorts its keys and would
        // give info, infoType, module. The closing quote in the search text keeps "info" from
        // matching inside "infoType".
        EXPECT_LT(answer.body.find("\"module\""), answer.body.find("\"info\""));
        EXPECT_LT(answer.body.find("\"info\""), answer.body.find("\"infoType\""));
    }
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Windows/System32/bit4xpki.dll")"));
    EXPECT_TRUE(logged(R"(Win path: "C:\\/Program Files/Smart Card Middleware/bin/idoPKCS.dll")"));
    EXPECT_TRUE(logged(R"(MacOS path: "/Library/SCMiddleware/libidop11.dylib")"));
}

// The ids are the base64 of the one-byte object ids on the token: 0x10 gives "EA==" for the root,
// 0x11 gives "EQ==" for the intermediate, 01 and 02 give "AQ==" and "Ag==" for the two signer
// certificates.
TEST_F(Pkcs11Vendors, CertificateListsHoldTheKindsEachModuleServes) {
    use_softhsm();
    const json all_kinds = {{"rootCertificate", json::array({"EA=="})},
                            {"authenticationCertificate", json::array({kAuthId})},
                            {"nonRepudiationCertificate", json::array({kSignerId})},
                            {"intermediateCertificates", json::array({"EQ=="})}};
    // What a module without CA kinds answers when no filter is given: the two CA keys are absent,
    // not present with empty lists.
    const json signer_kinds = {{"authenticationCertificate", json::array({kAuthId})},
                               {"nonRepudiationCertificate", json::array({kSignerId})}};
    // A filter never turns into an error here. A kind the module does not serve is left out, so
    // ChamberSign asked for root and authentication answers authentication alone, and Certigna
    // asked for root answers an empty object. The filter's names are singular:
    // "intermediateCertificates", the reply's key, matches nothing as a filter.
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
            // Reduces each kind to the ids of its certificates, which keeps the expected values in
            // the table short. A kind with an empty list adds nothing to ids, so this comparison
            // alone would miss it.
            for (const auto& certificate : value["certificates"]) ids[key].push_back(certificate["id"]);
        }
        EXPECT_EQ(ids, c.ids);
        std::vector<std::string> expected_keys;
        for (const auto& [key, value] : c.ids.items()) expected_keys.push_back(key);
        // The reply's own key order (json::items of c.ids is sorted: compare as sets).
        std::sort(keys.begin(), keys.end());
        // Catches what ids cannot show: a reply with "rootCertificate" and an empty certificate
        // list leaves ids unchanged but adds a key here.
        EXPECT_EQ(keys, expected_keys);
    }
    // The reply order is the record's, whatever the filter's.
    const std::string body = get(reader("safenet", "HSM") + "cert-list").body;
    // Compares positions in the raw text, since parsing loses the order. The table above already
    // proved that this unfiltered SafeNet reply holds all four kinds, so each search finds
    // something.
    EXPECT_LT(body.find("rootCertificate"), body.find("authenticationCertificate"));
    EXPECT_LT(body.find("nonRepudiationCertificate"), body.find("intermediateCertificates"));

    // The single-kind routes answer the certificate list directly, without the kind's key that
    // cert-list puts around it. These two vendors are the ones whose unfiltered list above holds
    // CA certificates.
    for (const std::string vendor : {"safenet", "certinomis"}) {
        const json root = data_of(get(reader(vendor, "HSM") + "root-cert"));
        // ASSERT, because the next line reads element 0 of a const json array, which is undefined
        // when the array is empty.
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
    // The filter leaves one certificate in the body, so the key positions searched below all
    // belong to it and not to a neighbour.
    const auto answer = get(reader("certinomis", "HSM") + "cert-list?filter=nonRepudiationCertificate");
    const json signer = data_of(answer)["nonRepudiationCertificate"]["certificates"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : signer.items()) keys.push_back(key);
    // The order in which the reply writes the keys. The sorted copy is for the parsed object,
    // which iterates alphabetically; the unsorted one is for the walk through the raw body.
    std::vector<std::string> in_order = {"certificate", "id",  "subject", "issuer", "serialNumber",
                                         "url",         "hashSubjectPubKey", "hashIssuerPubKey"};
    std::vector<std::string> sorted = in_order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    // Each search starts where the previous key was found, so a key that stands too early is not
    // found. If "issuer" came before "subject", the search for it from "subject" onwards would
    // give npos, and the keys after it would fail as well.
    std::size_t at = 0;
    for (const auto& key : in_order) {
        const std::size_t next = answer.body.find("\"" + key + "\"", at);
        EXPECT_NE(next, std::string::npos) << key;
        at = next;
    }
    EXPECT_EQ(signer["url"], vrk::test::SoftHsm::kSignerUrl);
    // The token's certificate carries the same hash, that of the public key in cert2.pem, as both
    // its subject and its issuer key hash. The reply gives the raw bytes as base64.
    const std::string key_hash = vrk::base64::encode(vrk::test::SoftHsm::public_key_hash(hsm.folder() / "cert2.pem"));
    EXPECT_EQ(signer["hashSubjectPubKey"], key_hash);
    EXPECT_EQ(signer["hashIssuerPubKey"], key_hash);
}

// One table of requests and the error each must give. Many rows carry two reasons to fail, and the
// expected error then fixes which check comes first, so reordering checks in a module shows up
// here.
TEST_F(Pkcs11Vendors, EachRowAnswersItsOwnErrors) {
    use_softhsm();
    // An overlong reader id tells declared rules from lookups: SafeNet refuses it as InvalidInput,
    // while Camerfirma goes on to look for the reader and answers ReaderNotFound.
    const std::string long_id(10001, 'r');
    // Complete and with a PIN, so that a row using it fails for its reader, id or data and not for
    // a missing field.
    const json good = sign_body("data", "1234");
    // Sent to SafeNet together with the overlong reader id, this must give InvalidAlgorithm: the
    // algorithm is judged before the id's length.
    json blank = good;
    blank["algorithm"] = "  ";
    json short_timeout = good;
    short_timeout["timeout"] = 9;
    // The output is that of the shared server and may already hold such lines, so the later checks
    // count from this number and not from zero.
    const std::size_t unsupported_validations = count_of("validate_signature unsupported");
    // The path is the reader id, a slash and the row's route, with its query if it has one. A null
    // body means none for GET and an empty object for POST; a string is sent as raw text. In
    // patched(), a null deletes the key, as merge patches do, so {"pin", nullptr} posts a body
    // without a PIN.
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
        // Cut to 40 characters, since the path of some rows holds a reader id of 10001.
        SCOPED_TRACE(c.vendor + " " + c.method + " " + c.path.substr(0, 40));
        // Splits at the first slash: "HSM/validate?bulk=false" for ChamberSign becomes
        // "/v3/modules/chambersign/apps/token/readers/HSM/" followed by "validate?bulk=false".
        const std::string path = reader(c.vendor, c.path.substr(0, c.path.find('/'))) +
                                 c.path.substr(c.path.find('/') + 1);
        // The string case must come before the general one: "not json" has to arrive as those bare
        // characters, not as a quoted JSON string, which would be valid JSON.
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
    // rfind with position 0 can match only at the start, so this is a prefix test. The answer is
    // plain text and not the usual error object, hence no error_of here.
    EXPECT_EQ(answer.body.rfind("Query deserialize error: ", 0), 0u) << answer.body;
    // The address request is a marker. The log is written by its own thread, so right after the
    // bulk=yes request a missing line could merely be late. Once the marker's line has arrived,
    // the lines of the earlier request would be there too.
    const std::size_t reads = count_of("read_address unsupported");
    ASSERT_EQ(error_of(get(reader("chambersign", "HSM") + "address")), error(VRKError::NotSupported));
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of("read_address unsupported") == reads + 1; }));
    // Still two: the request with bulk=yes was turned away before it reached the module's
    // validation.
    EXPECT_EQ(count_of("validate_signature unsupported"), unsupported_validations + 2);
}

// The steps build on each other: clear the PIN, store it through one vendor, use it through
// others, clear it through a third. Moving a request changes whether a PIN is cached when it runs.
TEST_F(Pkcs11Vendors, SignaturesVerifyAndShareTheBulkPin) {
    use_softhsm();
    const std::string data = "the data to sign";
    // Comparing signatures for equality needs a deterministic scheme, where the same key and data
    // give the same bytes. The default key is key2.pem, matching requests without an "id". The
    // helper overwrites its files on each call but returns the text, so this value stays valid.
    const std::string sha256 = openssl_signature(data, "sha256");
    // Starts from an empty cache, whatever an earlier test left; otherwise the first signature
    // would not show that its own PIN was the one stored.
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
    // Selects certificate 01, so the expected signature must come from key.pem. A module that
    // ignored the id would sign with key2.pem and give different bytes.
    by_id["id"] = kAuthId;
    EXPECT_EQ(data_of(post(reader("camerfirma", "HSM") + "sign", by_id)),
              json({{"data", openssl_signature(data, "sha256", false, kAuthKey)}}));

    // Cleared through Certigna although SafeNet stored it: the cache is one for all these modules,
    // not one per vendor.
    ASSERT_EQ(data_of(get(token("certigna") + "reset-bulk-pin")), json(true));
    EXPECT_EQ(error_of(post(reader("safenet", "HSM") + "sign", sign_body(data, std::nullopt))),
              error(VRKError::InvalidInput));
    // A body PIN without bulk leaves nothing cached.
    EXPECT_EQ(data_of(post(reader("certigna", "HSM") + "sign", sign_body(data, "1234"))), json({{"data", sha256}}));
    // Fails because Certigna's request just before had a PIN but no bulk=true. With osDialog false
    // there is no dialog to ask for one either.
    EXPECT_EQ(error_of(post(reader("camerfirma", "HSM") + "sign", sign_body(data, std::nullopt))),
              error(VRKError::InvalidInput));
}

// Sends every vendor the same mix of successful and failing requests, then compares the growth of
// the usage counters with what the successes alone should add.
TEST_F(Pkcs11Vendors, UsesAreCountedOncePerModuleAndKindAndNoPinIsWritten) {
    use_softhsm();
    const std::string signature = openssl_signature("x", "sha256");
    // The counters also hold the uses of earlier tests on this server, so only the difference from
    // this snapshot is judged.
    const Uses before = uses();
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        ASSERT_EQ(get(reader(vendor, "HSM") + "cert-list").status, 200);
        // Together with cert-list this must add a single READ, so the two successful requests do
        // not both count.
        ASSERT_EQ(get(reader(vendor, "HSM") + "info").status, 200);
        ASSERT_EQ(post(reader(vendor, "HSM") + "sign", sign_body("x", "1234")).status, 200);
        // Validation counts as a signature; unsupported rows and failures count nothing.
        ASSERT_EQ(post(reader(vendor, "HSM") + "validate", validate_body("x", signature, "1234")).status,
                  pinned(vendor).validates ? 200 : 501);
        ASSERT_EQ(get(reader(vendor, "HSM") + "address").status, 501);
        ASSERT_EQ(post(reader(vendor, "ELSE") + "sign", sign_body("x", "1234")).status, 404);
        // A wrong PIN on a reader that exists; like the unknown slot and the unsupported row
        // above, it must leave the counters alone.
        ASSERT_EQ(post(reader(vendor, "HSM") + "verify-pin", {{"pin", "9999"}}).status, 400);
    }
    std::map<std::pair<std::string, std::string>, int> entries;
    // Counts stored records, not uses: a record has its own "counter", which uses() adds up. Two
    // signatures of one vendor are thus one record here and 2 there.
    for (const auto& tx : transactions()) ++entries[{tx.value("module", ""), tx.value("useCase", "")}];
    for (const std::string& vendor : kVendors) {
        SCOPED_TRACE(vendor);
        // The inner parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ((entries[{vendor, "READ"}]), 1);
        EXPECT_EQ((entries[{vendor, "SIGN"}]), 1);
    }
    // One read; two signatures, one for ChamberSign, whose token does not validate.
    Uses added = uses();
    // A key that is new since the snapshot has nothing to subtract. The snapshot is const, so it
    // is read with count and at, not with operator[], which would insert.
    for (auto& [key, count] : added) count -= before.count(key) ? before.at(key) : 0;
    // Drops what did not change: a module counted 3 times before and 3 times now ends at 0, and
    // would otherwise make the maps unequal.
    std::erase_if(added, [](const auto& entry) { return entry.second == 0; });
    Uses expected;
    for (const std::string& vendor : kVendors) {
        expected[{vendor, "READ"}] = 1;
        expected[{vendor, "SIGN"}] = pinned(vendor).validates ? 2 : 1;
    }
    // Comparing whole maps also catches a use booked under a module or use case that is not
    // expected at all.
    EXPECT_EQ(added, expected);
    // Looks at all the stored records, including those from earlier tests, not just at the growth.
    for (const auto& [key, count] : entries) EXPECT_TRUE(key.second == "READ" || key.second == "SIGN") << key.second;
    // Reads each file under the server's folder. The search includes the field name, since a bare
    // 1234 could turn up in an unrelated number.
    for (const auto& entry : fs::recursive_directory_iterator(api().folder())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = vrk::test::read_text(entry.path());
        EXPECT_EQ(text.find("\"pin\":\"1234\""), std::string::npos) << entry.path();
    }
    EXPECT_EQ(output().find("\"pin\":\"1234\""), std::string::npos);
    // The debug form in which Rust prints an optional string, so a request structure logged whole
    // would show the PIN this way and slip past the JSON search above.
    EXPECT_EQ(output().find("Some(\"1234\")"), std::string::npos);
}

}  // namespace
