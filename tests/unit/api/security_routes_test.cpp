// The device-key routes driven through a router in-process, against a real key
// store in a temporary user folder.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "api/security_routes.hpp"
#include "commons/defaults/defaults.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/utils/settings.hpp"
#include "security/device_signer.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_key.hpp"

namespace vrk::api {
namespace {

namespace fs = std::filesystem;
using JsonValue = nlohmann::json;

// The files that make up one device key store. The creation, rotation and snapshot checks walk
// this list, so a file that joins the store must be added here too, or a rotation that forgets it
// would go unnoticed.
constexpr std::array<const char*, 5> kKeyFiles = {"device.priv", "device.pub", "device_der.priv", "device_der.pub",
                                                  "device_x509_der.pub"};

// A verifying key made from a "device.pub" text (base64 of the DER SubjectPublicKeyInfo).
test::TestKey key_of_device_pub(const std::string& pub_b64) {
    // The decoded bytes must stay in a named variable, since the parser below reads them through a
    // bare pointer.
    const auto der = base64::decode(pub_b64);
    if (!der) throw std::runtime_error("device.pub is not base64");
    // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets this
    // separate variable and not the buffer's own address.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    test::TestKey key;
    // The parsed key belongs to key.pkey, with EVP_PKEY_free as its deleter. Bytes that are no
    // public key give a null pointer, which the next line turns into an exception before anything
    // uses it.
    key.pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
    if (!key.pkey) throw std::runtime_error("device.pub is no public key");
    key.public_b64 = pub_b64;
    key.public_pem = test::detail::pem_text([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.pkey.get()); });
    return key;
}

// One response in two forms: the raw body for byte-for-byte checks, and the parsed value for
// looking at single fields.
struct Answer {
    unsigned status = 0;
    std::string body;
    JsonValue parsed;  // null when the body is no JSON

    // The text a signature is checked against is the compact JSON of the data field, so a string
    // keeps its quotes and escapes. nlohmann sorts object keys when it writes them, so this
    // matches the sent bytes for the strings, booleans and one-field objects used here, but might
    // not for an object with several fields.
    std::string data_text() const { return parsed.at("data").dump(); }
    // at() throws when the field is missing or the body was no JSON, so a test that asks an
    // unsigned answer for its signature fails there instead of comparing an empty text.
    std::string signature() const { return parsed.at("signature").get<std::string>(); }
};

// Each test gets its own temporary folder and router, but the checksum flag, the user folder and
// the stored device certificate belong to the process. SetUp and TearDown therefore have to
// bracket every change to them, or one test's settings would reach the next.
class SecurityRoutes : public testing::Test {
protected:
    void SetUp() override {
        // Both old values are read before anything is changed; read later, they would be this
        // fixture's own settings and TearDown would restore the wrong ones.
        saved_checksum_ = commons::utils::get_response_checksum();
        saved_folder_ = commons::utils::get_user_folder();
        // A certificate left by an earlier test would belong to a key in another folder, so each
        // test starts with none.
        security::store_device_certificate(std::nullopt);
        commons::utils::set_user_folder(dir_.path());
        commons::utils::set_response_checksum(true);
        configure(false);
    }
    // dir_ is a member and is destroyed only after TearDown, so the process-wide user folder has
    // stopped naming it by the time it goes.
    void TearDown() override {
        commons::utils::set_response_checksum(saved_checksum_);
        commons::utils::set_user_folder(saved_folder_);
        security::store_device_certificate(std::nullopt);
    }

    // Builds fresh application data and a fresh router, and leaves the files in dir_ alone, so a
    // test may call it again to change the mode. An empty folder argument means dir_. Another
    // folder goes into the application data only; the process-wide user folder still names dir_.
    void configure(bool debug, fs::path folder = {}) {
        auto data = std::make_shared<gen_api::AppData>();
        data->json = gen_api::JsonConfig{4096};
        data->user_folder = folder.empty() ? dir_.path() : folder;
        data->debug = debug;
        data->client_marker = defaults::client_marker();
        router_ = std::make_unique<http::Router>();
        // The predicate given for the /v3 scope returns false whatever the request is. The last
        // fixture test relies on this setup when it expects 404 for /v3/device-key.
        auto v3 = router_->scope("/v3", [](const http::Request&) { return false; });
        gen_api::mount(kSecurityModule, *router_, v3, data);
    }

    // Runs one request through the router and waits for the answer, with no socket between them.
    // An empty content_type sends no such header at all, which differs from sending an empty one,
    // and marker adds the one correct client marker.
    Answer send(std::string method, std::string target, std::string body = {}, bool marker = false,
                std::string content_type = "application/json") {
        http::Request request{std::move(method), std::move(target), {}, std::move(body), false};
        if (!content_type.empty()) request.headers.add("Content-Type", std::move(content_type));
        if (marker) request.headers.add("X-CSRF-Token", defaults::client_marker());
        auto response = test::run_awaitable(router_->route(request));
        Answer a{response.status, response.body, JsonValue()};
        // With exceptions turned off, a body that is no JSON, such as the empty body of a 404,
        // gives a discarded value. It is replaced by null so that later reads through at() throw.
        a.parsed = JsonValue::parse(a.body, nullptr, false);
        if (a.parsed.is_discarded()) a.parsed = JsonValue();
        return a;
    }

    // A snapshot by file name, taken before and after a rotation so that each file can be compared
    // with its own earlier text.
    std::map<std::string, std::string> key_files() const {
        std::map<std::string, std::string> files;
        for (const char* name : kKeyFiles) files[name] = test::read_text(dir_ / name);
        return files;
    }

    // Used after refused requests to show that they left no key file behind.
    bool folder_is_empty() const { return fs::is_empty(dir_.path()); }

    test::TempDir dir_;
    std::unique_ptr<http::Router> router_;
    bool saved_checksum_ = false;
    fs::path saved_folder_;
};

// Compares the whole body, not just the status, so an answer that added details to the standard
// error text would fail too.
void expect_error(const Answer& a, VRKError e) {
    EXPECT_EQ(a.status, status_code(e)) << name(e);
    EXPECT_EQ(a.body, error_body(e)) << name(e);
}

TEST_F(SecurityRoutes, DeviceKeyCreatesTheStoreAndAnswersTheSignedPublicKey) {
    // The capture must exist before the request, since the log line it is searched for is written
    // while the request runs.
    test::LogCapture capture("vrk_api::security::sec=debug");
    const auto a = send("GET", "/device-key");
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_NE(capture.text().find("Device certs exists? :false"), std::string::npos);

    const std::string pub = test::read_text(dir_ / "device.pub");
    for (const char* name : kKeyFiles) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    // Pins the field order and the absence of further fields. The signature is copied from the
    // answer itself, because its value is judged by the verification below.
    EXPECT_EQ(a.body, R"({"success":true,"data":")" + pub + R"(","signature":")" + a.signature() + "\"}");
    const auto key = key_of_device_pub(pub);
    // The signed text is the key with its JSON quotes, not the bare base64, and the key that
    // verifies it is the very one the answer carries.
    EXPECT_TRUE(test::openssl_verifies(key, "\"" + pub + "\"", a.signature()));

    // The second call reads the same store and reports it as present.
    const auto again = send("GET", "/device-key");
    EXPECT_EQ(again.parsed.at("data"), pub);
    EXPECT_NE(capture.text().find("Device certs exists? :true"), std::string::npos);
}

TEST_F(SecurityRoutes, DeviceKeyAnswersTheStoredTextUnchanged) {
    const auto key = test::make_test_key();
    key.write_device_files(dir_.path());
    // Written after write_device_files, so it replaces the file that call made. The added newline
    // must come back in the answer, which shows that the text is neither trimmed nor encoded anew,
    // and the signature then covers its escaped form.
    test::write_text(dir_ / "device.pub", key.public_b64 + "\n");
    const auto a = send("GET", "/device-key");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.parsed.at("data"), key.public_b64 + "\n");
    EXPECT_TRUE(test::verifies(key, a.data_text(), a.signature()));
}

TEST_F(SecurityRoutes, DeviceKeyWithoutAUsableStoreIsDeviceCertNotFound) {
    // Only the folder in the application data is missing here; the process-wide user folder still
    // exists, and the answer is an error all the same.
    configure(false, dir_ / "missing");
    expect_error(send("GET", "/device-key"), VRKError::DeviceCertNotFoundError);
}

TEST_F(SecurityRoutes, ChecksumOffAnswersWithoutSignature) {
    commons::utils::set_response_checksum(false);
    const auto a = send("GET", "/device-key");
    ASSERT_EQ(a.status, 200u);
    // The field is left out altogether, not sent as null.
    EXPECT_FALSE(a.parsed.contains("signature"));
    EXPECT_EQ(a.parsed.at("data"), test::read_text(dir_ / "device.pub"));
}

TEST_F(SecurityRoutes, RotationReplacesAllFiveFilesAndTheNextAnswersSignWithTheNewKey) {
    // Creates the first store, so that the rotation has files to replace and there is an old key
    // to compare with.
    ASSERT_EQ(send("GET", "/device-key").status, 200u);
    const auto before = key_files();
    const auto old_key = key_of_device_pub(before.at("device.pub"));

    test::LogCapture capture("vrk_api::security::sec=debug");
    const auto rotated = send("GET", "/device-key-rotate", {}, true);
    ASSERT_EQ(rotated.status, 200u) << rotated.body;
    EXPECT_NE(capture.text().find("Device certs exists? :true, will be overwritten or initialized"), std::string::npos);

    const auto after = key_files();
    // Each file has to change: one left over from the old store would no longer belong to the same
    // key as the others.
    for (const char* name : kKeyFiles) EXPECT_NE(after.at(name), before.at(name)) << name;
    EXPECT_EQ(rotated.body, R"({"success":true,"data":true,"signature":")" + rotated.signature() + "\"}");
    // The answer to the rotation itself is already signed with the new key. Its data is the bare
    // word true, so those four characters are the signed text, and the old key must not verify
    // them.
    const auto new_key = key_of_device_pub(after.at("device.pub"));
    EXPECT_TRUE(test::openssl_verifies(new_key, "true", rotated.signature()));
    EXPECT_FALSE(test::verifies(old_key, "true", rotated.signature()));

    // A signer that held on to the key from before the rotation would pass the file checks above
    // but fail here.
    const auto next = send("GET", "/device-key");
    EXPECT_EQ(next.parsed.at("data"), after.at("device.pub"));
    EXPECT_TRUE(test::openssl_verifies(new_key, next.data_text(), next.signature()));
}

TEST_F(SecurityRoutes, RotationOnAnEmptyFolderCreatesTheStore) {
    const auto a = send("GET", "/device-key-rotate", {}, true);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.parsed.at("data"), true);
    const auto key = key_of_device_pub(test::read_text(dir_ / "device.pub"));
    EXPECT_TRUE(test::verifies(key, "true", a.signature()));
}

TEST_F(SecurityRoutes, FailedRotationIsAnErrorAndKeepsTheOldStore) {
    ASSERT_EQ(send("GET", "/device-key").status, 200u);
    const auto before = key_files();
    // A folder where the certificate file should go cannot be replaced by a file.
    fs::remove(dir_ / "device_x509_der.pub");
    fs::create_directory(dir_ / "device_x509_der.pub");

    const auto failed = send("GET", "/device-key-rotate", {}, true);
    expect_error(failed, VRKError::InitialisationError);
    // The certificate name is left out because it is a folder now. The other four must hold their
    // old text, or the store would mix two keys after the failure.
    for (const char* name : {"device.priv", "device.pub", "device_der.priv", "device_der.pub"})
        EXPECT_EQ(test::read_text(dir_ / name), before.at(name)) << name;

    const auto next = send("GET", "/device-key");
    EXPECT_TRUE(test::verifies(key_of_device_pub(before.at("device.pub")), next.data_text(), next.signature()));
}

TEST_F(SecurityRoutes, RotationInAMissingFolderIsAnError) {
    configure(false, dir_ / "missing");
    expect_error(send("GET", "/device-key-rotate", {}, true), VRKError::InitialisationError);
    // Rotation fills an empty folder, as the test above shows, but does not create the folder
    // itself.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SecurityRoutes, RotateAndDecryptWithoutTheMarkerAnswerLikeAnUnknownPath) {
    configure(true);
    // A ciphertext that the stored key can open, in debug mode: everything decryption needs is in
    // place, so the missing marker is the only reason left for a 404.
    const std::string ciphertext = [&] {
        const auto key = test::make_test_key();
        key.write_device_files(dir_.path());
        return test::encrypt_b64(key, "1234");
    }();
    const auto store = test::read_text(dir_ / "device.priv");

    // The marker has to match as a whole, so one character more or less is refused. Of two header
    // values the first counts, and a correct second one does not help.
    const struct {
        const char* name;
        std::vector<std::string> values;
    } cases[] = {
        {"no header", {}},
        {"wrong value", {"wrong"}},
        {"marker with a prefix", {"x" + defaults::client_marker()}},
        {"marker cut short", {defaults::client_marker().substr(1)}},
        {"empty", {""}},
        {"marker only as the second value", {"wrong", defaults::client_marker()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body that is no JSON gets the same empty 404 as the good one, so the marker is
        // judged before the body is read and a caller without it learns nothing about the route.
        for (const auto& [method, target, body] :
             {std::tuple{"GET", "/device-key-rotate", std::string()},
              std::tuple{"POST", "/decrypt", R"({"data":")" + ciphertext + "\"}"},
              std::tuple{"POST", "/decrypt", std::string("not json")}}) {
            // Built by hand, because send can add only the one correct marker.
            http::Request request{method, target, {}, body, false};
            request.headers.add("Content-Type", "application/json");
            for (const auto& v : c.values) request.headers.add("X-CSRF-Token", v);
            const auto r = test::run_awaitable(router_->route(request));
            EXPECT_EQ(r.status, 404u) << target;
            EXPECT_EQ(r.body, "") << target;
        }
    }
    // An unchanged private key shows that none of the refused rotations ran.
    EXPECT_EQ(test::read_text(dir_ / "device.priv"), store);

    // The header name is matched without regard to case.
    http::Request request{"POST", "/decrypt", {}, R"({"data":")" + ciphertext + "\"}", false};
    request.headers.add("Content-Type", "application/json");
    request.headers.add("x-csrf-token", defaults::client_marker());
    // The same kind of body now answers 200, so the 404s above came from the header alone.
    EXPECT_EQ(test::run_awaitable(router_->route(request)).status, 200u);
}

TEST_F(SecurityRoutes, EncryptRoundTripsThroughDecrypt) {
    configure(true);
    // The additional field is accepted and ignored, and the non-ASCII letter shows that the text
    // survives as UTF-8.
    const auto enc = send("POST", "/encrypt", R"({"data":"geheim 1234 é","other":[1,{"x":null}]})");
    ASSERT_EQ(enc.status, 200u) << enc.body;
    const std::string ciphertext = enc.parsed.at("data").at("data");
    // The ciphertext is 256 bytes long, and base64 writes 4 characters for each started group of
    // 3: 86 groups make 344.
    EXPECT_EQ(ciphertext.size(), 344u);
    const auto key = key_of_device_pub(test::read_text(dir_ / "device.pub"));
    EXPECT_TRUE(test::openssl_verifies(key, enc.data_text(), enc.signature()));
    EXPECT_EQ(enc.data_text(), R"({"data":")" + ciphertext + "\"}");

    const auto dec = send("POST", "/decrypt", R"({"data":")" + ciphertext + "\"}", true);
    ASSERT_EQ(dec.status, 200u) << dec.body;
    EXPECT_EQ(dec.parsed.at("data"), JsonValue({{"data", "geheim 1234 é"}}));
    EXPECT_TRUE(test::verifies(key, dec.data_text(), dec.signature()));
}

TEST_F(SecurityRoutes, DecryptReadsWhatAPageEncryptedForTheKey) {
    configure(true);
    const auto key = test::make_test_key();
    key.write_device_files(dir_.path());
    // The ciphertext is made outside the routes, so decryption is checked here without leaning on
    // the encrypt route.
    const auto dec = send("POST", "/decrypt", R"({"data":")" + test::encrypt_b64(key, "0000") + "\"}", true);
    ASSERT_EQ(dec.status, 200u) << dec.body;
    EXPECT_EQ(dec.body, R"({"success":true,"data":{"data":"0000"},"signature":")" + dec.signature() + "\"}");
}

TEST_F(SecurityRoutes, EncryptWithoutDataIsInvalidInputAndTouchesNoKeyFile) {
    test::LogCapture capture("vrk_api::security::sec=debug");
    // The array body is read as a record given by position, so its null counts as absent data and
    // answers InvalidInput, not JsonError.
    for (const char* body : {"{}", R"({"data":null})", R"({"other":"x"})", "[null]"}) {
        SCOPED_TRACE(body);
        expect_error(send("POST", "/encrypt", body), VRKError::InvalidInput);
    }
    EXPECT_TRUE(folder_is_empty());
    // Without this log line the store was not even looked for, so the input check comes before any
    // work on the key files.
    EXPECT_EQ(capture.text().find("Device certs exists?"), std::string::npos);
}

// For decrypt, the case with debug off fixes an order: an unreadable body is reported before the
// refusal for the mode. A repeated data field is unreadable too, even though its first value is
// null.
TEST_F(SecurityRoutes, UnreadableBodiesAreJsonErrorOnBothRoutesAlsoOutsideDebugMode) {
    for (const bool debug : {false, true}) {
        configure(debug);
        const struct {
            const char* name;
            std::string body;
            std::string content_type;
        } cases[] = {
            {"not JSON", "data=1", "application/json"},
            {"data is a number", R"({"data":5})", "application/json"},
            {"data is an object", R"({"data":{}})", "application/json"},
            {"data given twice", R"({"data":null,"data":"x"})", "application/json"},
            {"no JSON content type", R"({"data":"x"})", "text/plain"},
            {"no content type", R"({"data":"x"})", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (debug ? " (debug)" : ""));
            expect_error(send("POST", "/encrypt", c.body, false, c.content_type), VRKError::JsonError);
            expect_error(send("POST", "/decrypt", c.body, true, c.content_type), VRKError::JsonError);
        }
    }
    EXPECT_TRUE(folder_is_empty());
}

// The empty object has no data, yet the answer names the mode and not the input. Decrypt thus
// checks the marker, then the body's form, then the mode, then the data.
TEST_F(SecurityRoutes, DecryptOutsideDebugModeIsDebugModeOnlyWhateverTheData) {
    const auto key = test::make_test_key();
    key.write_device_files(dir_.path());
    for (const std::string& body : {R"({"data":")" + test::encrypt_b64(key, "1234") + "\"}", std::string("{}")}) {
        SCOPED_TRACE(body);
        expect_error(send("POST", "/decrypt", body, true), VRKError::DebugModeOnly);
    }
}

// There is no key store in this test, so absent data is reported before the key files matter.
TEST_F(SecurityRoutes, DecryptInDebugModeWithoutDataIsInvalidInput) {
    configure(true);
    expect_error(send("POST", "/decrypt", "{}", true), VRKError::InvalidInput);
    expect_error(send("POST", "/decrypt", R"({"data":null})", true), VRKError::InvalidInput);
}

TEST_F(SecurityRoutes, TextsTheKeyOperationRejectsAreDeviceCertNotFound) {
    configure(true);
    const auto key = test::make_test_key();
    key.write_device_files(dir_.path());
    // One byte over the limit: a 256-byte RSA block less the 11 bytes that PKCS #1 v1.5 padding
    // needs leaves 245.
    expect_error(send("POST", "/encrypt", R"({"data":")" + std::string(246, 'a') + "\"}"),
                 VRKError::DeviceCertNotFoundError);
    // Three ways to be wrong with one answer: text that is no base64, base64 of only 3 bytes, and
    // a full-size ciphertext made for another key.
    for (const std::string& ciphertext : {std::string("not base64!"), std::string("AAAA"),
                                          test::encrypt_b64(test::make_test_key(), "for another key")}) {
        SCOPED_TRACE(ciphertext);
        expect_error(send("POST", "/decrypt", R"({"data":")" + ciphertext + "\"}", true),
                     VRKError::DeviceCertNotFoundError);
    }
    // The longest plaintext the key takes is fine.
    EXPECT_EQ(send("POST", "/encrypt", R"({"data":")" + std::string(245, 'a') + "\"}").status, 200u);
}

TEST_F(SecurityRoutes, DecryptWithoutKeyFilesIsDeviceCertNotFoundAndCreatesNothing) {
    configure(true);
    const auto other = test::make_test_key();
    expect_error(send("POST", "/decrypt", R"({"data":")" + test::encrypt_b64(other, "x") + "\"}", true),
                 VRKError::DeviceCertNotFoundError);
    // Unlike the device-key and encrypt routes, decrypt creates no store when there is none.
    EXPECT_TRUE(folder_is_empty());
}

TEST_F(SecurityRoutes, PlaintextsAndCiphertextsStayOutOfTheLog) {
    configure(true);
    const std::string secret = "S3cr3t-PIN-774411";
    std::string ciphertext;
    {
        // Captures at the most detailed level, so that a leak in a trace line counts as well. The
        // block ends this capture before the next one starts.
        test::LogCapture capture("trace");
        const auto enc = send("POST", "/encrypt", R"({"data":")" + secret + "\"}");
        ASSERT_EQ(enc.status, 200u);
        ciphertext = enc.parsed.at("data").at("data");
        const auto text = capture.text();
        // Finding the handler's name proves that the capture was recording; without it, the
        // missing secret would prove nothing.
        EXPECT_NE(text.find("post_encrypt"), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
    test::LogCapture capture("trace");
    ASSERT_EQ(send("POST", "/decrypt", R"({"data":")" + ciphertext + "\"}", true).parsed.at("data").at("data"),
              secret);
    // A rejected ciphertext is not repeated either.
    const std::string bad = ciphertext.substr(0, 40) + "!";
    expect_error(send("POST", "/decrypt", R"({"data":")" + bad + "\"}", true), VRKError::DeviceCertNotFoundError);

    const auto text = capture.text();
    EXPECT_NE(text.find("post_decrypt"), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
    // Searching for the first 40 characters finds the full ciphertext, a shortened one and the
    // rejected one alike.
    EXPECT_EQ(text.find(ciphertext.substr(0, 40)), std::string::npos);
    EXPECT_EQ(text.find(test::read_text(dir_ / "device.priv").substr(0, 40)), std::string::npos);
}

// A wrong method answers 404, just like an unknown path. The marker is sent where the route asks
// for it, so that the method is the only thing wrong, and the empty folder shows that no handler
// created a store.
TEST_F(SecurityRoutes, OnlyTheFourRoutesWithTheirMethods) {
    EXPECT_EQ(send("POST", "/device-key", "{}").status, 404u);
    EXPECT_EQ(send("GET", "/encrypt").status, 404u);
    EXPECT_EQ(send("GET", "/decrypt", {}, true).status, 404u);
    EXPECT_EQ(send("POST", "/device-key-rotate", "{}", true).status, 404u);
    EXPECT_EQ(send("GET", "/v3/device-key").status, 404u);
    EXPECT_TRUE(folder_is_empty());
}

// Absent data is written as null and not left out, and a quote inside the text is escaped.
TEST(SecurityRoutesRecords, CryptoDataResponseWritesAbsentDataAsNull) {
    EXPECT_EQ(vrk::json::to_string(CryptoDataResponse{}), R"({"data":null})");
    EXPECT_EQ(vrk::json::to_string(CryptoDataResponse{"a\"b"}), R"({"data":"a\"b"})");
}

}  // namespace
}  // namespace vrk::api
