// Encryption for the device public key, its round trip through decryption, and
// the digest of data to be signed.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
namespace sec = vrk::security;
using namespace std::string_literals;
using namespace vrk::test;
using vrk::VRKError;

// Decrypts a base64 ciphertext with the test key in-process, independently of
// the code under test; empty optional on failure.
std::optional<std::string> decrypt_with(const vrk::test::TestKey& key, const std::string& b64) {
    const auto raw = vrk::base64::decode(b64);
    if (!raw) return std::nullopt;
    // Owned by a unique_ptr so that the context is freed on each of the returns below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
    // The last call has no output buffer and only asks for an upper bound on the plaintext length,
    // which sizes the string below.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, raw->size()) != 1) {
        // Clears what OpenSSL queued here, so that a later check of the error queue sees only
        // errors from the code under test.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, raw->size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The second call has set len to the real length, so the string shrinks from the bound to the
    // plaintext: for "1234", to 4 bytes.
    out.resize(len);
    return out;
}

// Generating an RSA key is slow, so one key serves the whole suite. The folder is a plain member
// and therefore new for each test, which is why a test that wants the known key must first write
// it there.
class DeviceCryptoEncrypt : public testing::Test {
protected:
    static void SetUpTestSuite() { key_ = vrk::test::make_test_key(); }
    static void TearDownTestSuite() { key_ = {}; }
    // OpenSSL keeps its error queue per thread and across tests. Without this, an error left by
    // earlier work would fail the tests that expect the queue to be empty.
    void SetUp() override { ERR_clear_error(); }
    static vrk::test::TestKey key_;
    TempDir dir_;
};
vrk::test::TestKey DeviceCryptoEncrypt::key_;

// The known key pair is written as the device files, so the result can be opened with a key the
// test holds, without relying on the decryption under test.
TEST_F(DeviceCryptoEncrypt, CiphertextIsForTheDevicePublicKey) {
    key_.write_device_files(dir_.path());
    // 245 bytes is the most that PKCS#1 v1.5 padding leaves in a 256-byte block, since it needs
    // 11. The literal before "a" is split because \x would otherwise take the "a" as another hex
    // digit, and the s suffix keeps the NULs in the string.
    const std::vector<std::string> plaintexts = {
        "1234", "", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\x00" "a\x00"s, std::string(245, 'p'), "\xFF\xFE"s,
    };
    for (const auto& plain : plaintexts) {
        SCOPED_TRACE(testing::PrintToString(plain.substr(0, 20)));
        const auto ciphertext = sec::device_pub_key_encrypt(plain, dir_.path());
        ASSERT_TRUE(ciphertext.has_value());
        // Base64 of the 256-byte RSA block: 86 groups of up to three bytes, at four characters
        // each, make 344.
        EXPECT_EQ(ciphertext->size(), 344u);
        EXPECT_EQ(vrk::base64::decode(*ciphertext).value_or("").size(), 256u);
        EXPECT_EQ(decrypt_with(key_, *ciphertext), plain);
    }
    // Randomised padding: the same plaintext never encrypts the same way twice.
    EXPECT_NE(*sec::device_pub_key_encrypt("1234", dir_.path()), *sec::device_pub_key_encrypt("1234", dir_.path()));
    // Successful calls must leave nothing in the error queue of the thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// No device files are written here, so both directions work on a key pair the store made itself.
// Decryption strips NULs at the two ends but keeps spaces and line breaks, as the " pin\r\n" row
// shows.
TEST_F(DeviceCryptoEncrypt, RoundTripThroughDecryptOnANewStore) {
    struct Case {
        std::string plain;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1234", "1234"},
        {std::string(245, 'p'), std::string(245, 'p')},
        {" pin\r\n", " pin\r\n"},
        {"\x00\x00" "ab\x00" "cd\x00"s, "ab\x00" "cd"s},  // only leading and trailing NULs go
    };
    // The store does not exist yet: encryption creates it.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.plain.substr(0, 20)));
        const auto ciphertext = sec::device_pub_key_encrypt(c.plain, dir_.path());
        ASSERT_TRUE(ciphertext.has_value());
        EXPECT_EQ(ciphertext->size(), 344u);
        const auto plain = sec::device_priv_key_decrypt(*ciphertext, dir_.path());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(std::string(plain->view()), c.expected);
    }
    EXPECT_TRUE(sec::has_device_certs(dir_.path()));
}

// 246 is the first length over the limit of 245 for this key size. The longer ones show that the
// same error comes back well beyond it, and that OpenSSL's own complaint does not stay in the
// queue.
TEST_F(DeviceCryptoEncrypt, PlaintextLongerThanTheKeyAllowsIsEncryptionError) {
    key_.write_device_files(dir_.path());
    for (std::size_t size : {246u, 256u, 1000u}) {
        SCOPED_TRACE(size);
        const auto ciphertext = sec::device_pub_key_encrypt(std::string(size, 'p'), dir_.path());
        ASSERT_FALSE(ciphertext.has_value());
        EXPECT_EQ(ciphertext.error(), VRKError::EncryptionError);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceCryptoEncrypt, DamagedPublicKeyIsEncryptionError) {
    key_.write_device_files(dir_.path());
    const std::string der = *vrk::base64::decode(key_.public_b64);
    // These texts can all be read from the file but are not exactly the base64 of one public key.
    // The line break shows that the text is not trimmed first, and the extra "x" that the DER must
    // be used up to its last byte.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"not base64", "abc"},
        {"trailing line break", key_.public_b64 + "\n"},
        {"PEM", key_.public_pem},
        {"private key", key_.private_b64},
        {"truncated DER", vrk::base64::encode(der.substr(0, 100))},
        {"bytes after the DER", vrk::base64::encode(der + "x")},
        {"empty", ""},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        // Replaces only "device.pub". The private key stays in place, and the unchanged file
        // afterwards proves that a damaged key is reported, not regenerated.
        write_text(dir_ / "device.pub", text);
        const auto ciphertext = sec::device_pub_key_encrypt("1234", dir_.path());
        ASSERT_FALSE(ciphertext.has_value());
        EXPECT_EQ(ciphertext.error(), VRKError::EncryptionError);
        EXPECT_EQ(read_text(dir_ / "device.pub"), text);  // left as it was
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(DeviceCryptoEncrypt, UnreadablePublicKeyIsKeystoreMissing) {
    // "device.pub" exists but cannot be read as text.
    key_.write_device_files(dir_.path());
    // These bytes are not valid UTF-8. A file that can't be read as text gives a different error
    // from one whose text is no key, which is EncryptionError.
    write_text(dir_ / "device.pub", "\xFF\xFE");
    EXPECT_EQ(sec::device_pub_key_encrypt("1234", dir_.path()).error(), VRKError::KeystoreMissingError);
    // A folder where no store can be created.
    EXPECT_EQ(sec::device_pub_key_encrypt("1234", dir_ / "absent").error(), VRKError::KeystoreMissingError);
    // The failed call must not have created the folder on its way.
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// Order matters here: the first encryption creates the store, the rotation replaces its keys, and
// only then is the old ciphertext tried again.
TEST_F(DeviceCryptoEncrypt, CiphertextFromBeforeARotationNoLongerDecrypts) {
    const auto before = sec::device_pub_key_encrypt("secret-1234", dir_.path());
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(std::string(sec::device_priv_key_decrypt(*before, dir_.path())->view()), "secret-1234");

    ASSERT_TRUE(sec::rotate_device_cert(dir_.path()).has_value());
    const auto after = sec::device_priv_key_decrypt(*before, dir_.path());
    // Either outcome is accepted as long as the secret doesn't come back. With PKCS#1 v1.5
    // padding, decrypting under the wrong key may yield unrelated bytes instead of an error.
    EXPECT_FALSE(after.has_value() && after->view() == "secret-1234");

    // The rotated store must still work for new ciphertexts, so the failure above can't be due to
    // a broken key pair.
    const auto fresh = sec::device_pub_key_encrypt("secret-1234", dir_.path());
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(std::string(sec::device_priv_key_decrypt(*fresh, dir_.path())->view()), "secret-1234");
}

// At debug level the full ciphertext is logged, at info level it is not, and the plaintext must
// not show even at debug. Each capture lives in its own block, so the first ends before the second
// starts.
TEST_F(DeviceCryptoEncrypt, LogsTheCiphertextAtDebugOnly) {
    key_.write_device_files(dir_.path());
    {
        vrk::test::LogCapture capture("vrk_api=debug");
        const auto ciphertext = sec::device_pub_key_encrypt("plain-text-5678", dir_.path());
        ASSERT_TRUE(ciphertext.has_value());
        const std::string log = capture.text();
        EXPECT_NE(log.find("DEBUG device_pub_key_encrypt"), std::string::npos) << log;
        EXPECT_NE(log.find("vrk_api::security::sec: Encrypted: " + *ciphertext), std::string::npos) << log;
        EXPECT_EQ(log.find("plain-text-5678"), std::string::npos);
    }
    {
        vrk::test::LogCapture capture("vrk_api=info");
        ASSERT_TRUE(sec::device_pub_key_encrypt("1234", dir_.path()).has_value());
        EXPECT_EQ(capture.text().find("Encrypted:"), std::string::npos);
    }
}

// ---- digest -------------------------------------------------------------------

TEST(DeviceCryptoDigest, MapAlgorithmMatchesWholeNamesExactly) {
    using sec::DigestAlgorithm;
    // Names are compared whole and by exact case. Anything else falls back to Sha256, even near
    // misses such as "SHA512", "sha512 " with a space, or "sha384" followed by a NUL, which the s
    // suffix keeps in the string. The sha3_ names select the same values as the sha2_ names of
    // their size.
    const std::vector<std::pair<std::string, DigestAlgorithm>> cases = {
        {"sha256", DigestAlgorithm::Sha256},   {"sha384", DigestAlgorithm::Sha384},
        {"sha512", DigestAlgorithm::Sha512},   {"sha2_256", DigestAlgorithm::Sha256},
        {"sha2_384", DigestAlgorithm::Sha384}, {"sha2_512", DigestAlgorithm::Sha512},
        {"sha3_256", DigestAlgorithm::Sha256}, {"sha3_384", DigestAlgorithm::Sha384},
        {"sha3_512", DigestAlgorithm::Sha512}, {"", DigestAlgorithm::Sha256},
        {"SHA384", DigestAlgorithm::Sha256},   {"SHA512", DigestAlgorithm::Sha256},
        {"Sha2_512", DigestAlgorithm::Sha256}, {"sha512 ", DigestAlgorithm::Sha256},
        {" sha384", DigestAlgorithm::Sha256},  {"sha384\0"s, DigestAlgorithm::Sha256},
        {"sha-384", DigestAlgorithm::Sha256},  {"sha1", DigestAlgorithm::Sha256},
        {"md5", DigestAlgorithm::Sha256},      {"sha3_384x", DigestAlgorithm::Sha256},
    };
    for (const auto& [name, expected] : cases) {
        // Prints the name escaped, so that trailing spaces and NULs can be seen in a failure.
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(sec::map_algorithm(name), expected);
    }
}

// Despite the order in the function's name, the data is digested first and the digest is then
// encoded. An unknown name such as "SHA384" gives the SHA-256 result and no error.
TEST(DeviceCryptoDigest, DigestIsTheBase64OfTheChosenSha2) {
    // Known digests of "abc" (FIPS 180-2 examples).
    const std::string sha256 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
    const std::string sha384 = "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn";
    const std::string sha512 =
        "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sha256", sha256}, {"", sha256},        {"SHA384", sha256},   {"sha384", sha384},
        {"sha2_384", sha384}, {"sha3_384", sha384}, {"sha512", sha512}, {"sha3_512", sha512},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sec::base64_encode_and_digest_data(name, "abc"), expected);
    }
}

// The length depends on the algorithm and not on the data. 32 bytes encode to 44 characters, 48 to
// 64 without padding, and 64 to 88, and empty data has a digest of full length too.
TEST(DeviceCryptoDigest, DigestLengths) {
    const std::string data = "\x00\xFF binary data"s;
    EXPECT_EQ(sec::base64_encode_and_digest_data("sha256", data).size(), 44u);
    EXPECT_EQ(sec::base64_encode_and_digest_data("", data).size(), 44u);
    EXPECT_EQ(sec::base64_encode_and_digest_data("sha2_384", data).size(), 64u);
    EXPECT_EQ(sec::base64_encode_and_digest_data("sha512", data).size(), 88u);
    EXPECT_EQ(sec::base64_encode_and_digest_data("sha256", "").size(), 44u);
    EXPECT_NE(sec::base64_encode_and_digest_data("sha256", data), sec::base64_encode_and_digest_data("sha256", "x"));
}

}  // namespace

namespace {

// A page's ciphertext made by the openssl tool for the store's own "device.pub".
TEST(DeviceCryptoDecrypt, OpensslToolCiphertextForTheStoreDecryptsAndNothingLeaks) {
    TempDir dir;
    // Started before the keys are made and at the most detailed level, so the search at the end
    // covers key creation, decryption and the refused call.
    vrk::test::LogCapture capture("trace");
    ASSERT_TRUE(sec::init_device_keys(dir.path()));
    // The store keeps the key as base64 text, while the tool is told to read DER, so the decoded
    // bytes go to a file of their own.
    const auto pub_der = vrk::base64::decode(read_text(dir / "device.pub"));
    ASSERT_TRUE(pub_der);
    write_text(dir / "pub.der", *pub_der);
    const std::string pin = "Secret-PIN-4711";
    write_text(dir / "plain.txt", pin);
    const auto encrypted = vrk::test::run_command(
        "openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" + (dir / "pub.der").string() +
        "' -pkeyopt rsa_padding_mode:pkcs1 -in '" + (dir / "plain.txt").string() + "' -out '" +
        (dir / "cipher.bin").string() + "'");
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    const std::string ciphertext = vrk::base64::encode(read_text(dir / "cipher.bin"));

    const auto decrypted = sec::device_priv_key_decrypt(ciphertext, dir.path());
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(decrypted->view(), pin);

    // A refused input belongs to the same captured log, so the error path is also covered by the
    // checks below.
    const auto refused = sec::device_priv_key_decrypt("abc", dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VRKError::DecryptionError);

    const auto log = capture.text();
    // The two searches after this one pass trivially on an empty log. Finding a line that is known
    // to be written shows that they mean something.
    EXPECT_NE(log.find("Device key-pair rotated"), std::string::npos) << "the log was not captured";
    EXPECT_EQ(log.find(pin), std::string::npos);
    // Searching for the first 40 characters also catches a log line that holds only the start of
    // the ciphertext.
    EXPECT_EQ(log.find(ciphertext.substr(0, 40)), std::string::npos);
}

}  // namespace
