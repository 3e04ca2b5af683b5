/*
 * Exercises reading the device private key text, signing with it and decrypting with it, using RSA
 * keys and key files in a temporary directory. Signing takes the key text as an argument, while
 * decryption takes the directory and finds the key there, so the decryption tests lay down a store
 * and then often replace device.priv. Two key pairs are shared by the suite: one plays the device,
 * the other shows that a result is bound to its key. The exact error values matter, because
 * reading and decrypting report the same unreadable file differently.
 */
#include "security/device_keys.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vrk::VRKError;
using vrk::security::device_priv_key_decrypt;
using vrk::security::device_sign_private_key_raw;
using vrk::security::get_device_priv_key;
using namespace vrk::test;

// The key pairs are static, so they are made once for the suite, while dir_ belongs to the fixture
// object. GoogleTest builds a new object for each test, so files written by one test are not seen
// by the next.
class DeviceKeysTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = vrk::test::make_test_key();
        other_key_ = vrk::test::make_test_key();
        // A failed assertion in the suite setup is reported here, before a test could dereference
        // an empty key handle.
        ASSERT_TRUE(key_.pkey && other_key_.pkey);
    }
    static void TearDownTestSuite() {
        key_ = {};
        other_key_ = {};
    }

    // OpenSSL keeps its error queue per thread, not per call. Without this reset, an entry left by
    // an earlier test would fail the ERR_peek_error checks below.
    void SetUp() override { ERR_clear_error(); }

    static const std::string& key_text() { return key_.private_b64; }

    // The two key files as the key store writes them.
    void write_store() { key_.write_device_files(dir_.path()); }

    static vrk::test::TestKey key_;
    static vrk::test::TestKey other_key_;
    vrk::test::TempDir dir_;
};

// Static members need a definition outside the class. Both start empty and are filled by
// SetUpTestSuite.
vrk::test::TestKey DeviceKeysTest::key_;
vrk::test::TestKey DeviceKeysTest::other_key_;

// ---- get_device_priv_key ----------------------------------------------------

TEST_F(DeviceKeysTest, GetPrivKeyReturnsFileContentUnchanged) {
    write_store();
    // The added line feed shows that the text is returned untrimmed. The same text would be
    // refused as a signing key, as BadKeyTextIsEncryptionError shows.
    const std::string content = key_text() + "\n";
    write_text(dir_ / "device.priv", content);
    auto text = get_device_priv_key(dir_.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, content);

    // Read afresh on every call.
    write_text(dir_ / "device.priv", "other");
    text = get_device_priv_key(dir_.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "other");
}

TEST_F(DeviceKeysTest, GetPrivKeyNeedsBothKeyFiles) {
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::KeystoreMissingError);
    EXPECT_EQ(get_device_priv_key(dir_ / "absent").error(), VRKError::KeystoreMissingError);

    // Each half of the store is tried alone: first the private file without device.pub, then the
    // reverse. The private file is not enough even though it is the one being read.
    write_text(dir_ / "device.priv", key_text());
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::KeystoreMissingError);

    fs::remove(dir_ / "device.priv");
    write_text(dir_ / "device.pub", "pub");
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::KeystoreMissingError);
}

TEST_F(DeviceKeysTest, GetPrivKeyRefusesUnreadableOrNonUtf8Content) {
    write_store();
    // The bytes FF and FE cannot occur in UTF-8. Both key files exist here, so the result is
    // ConfigurationError and not KeystoreMissingError.
    write_text(dir_ / "device.priv", "MII\xFF\xFE");
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::ConfigurationError);

    fs::remove(dir_ / "device.priv");
    // A directory satisfies a plain existence check but has no content to read, so it counts as
    // unreadable rather than missing.
    fs::create_directory(dir_ / "device.priv");
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::ConfigurationError);

    // A FIFO in the key's place must neither block nor be read.
    fs::remove(dir_ / "device.priv");
    // Opening a FIFO for reading normally waits for a writer, and none exists here. A reader that
    // opened it in the ordinary way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ / "device.priv").c_str(), 0600), 0);
    EXPECT_EQ(get_device_priv_key(dir_.path()).error(), VRKError::ConfigurationError);
}

TEST_F(DeviceKeysTest, GetPrivKeyReadsEmptyFile) {
    write_store();
    // An empty file is present and is valid UTF-8, so reading succeeds. Its emptiness only matters
    // later, when the text is used as a key.
    write_text(dir_ / "device.priv", "");
    auto text = get_device_priv_key(dir_.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
}

// ---- device_sign_private_key_raw --------------------------------------------

TEST_F(DeviceKeysTest, SignatureVerifiesWithPublicKey) {
    // The s suffix on the last message keeps its leading NUL; as a plain C string it would be
    // empty. The 100000-byte message is far longer than the key, which works because a digest is
    // signed, not the message itself.
    const std::vector<std::string> messages = {"", "\"a\\nb\"", "{\"valid\":true}",
                                               std::string(100000, 'x'), "\x00\xFF"s};
    for (const auto& message : messages) {
        auto sig = device_sign_private_key_raw(message, key_text());
        ASSERT_TRUE(sig.has_value());
        // A 2048-bit key gives a 256-byte signature. Base64 turns each started group of 3 bytes
        // into 4 characters, so 86 groups give 344.
        EXPECT_EQ(sig->size(), 344u);
        const auto raw = vrk::base64::decode(*sig);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 256u);
        EXPECT_TRUE(vrk::test::verifies(key_, message, *sig));
        EXPECT_FALSE(vrk::test::verifies(key_, message + "x", *sig));
        EXPECT_FALSE(vrk::test::verifies(other_key_, message, *sig));
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceKeysTest, Pkcs8KeyTextSignsLikePkcs1) {
    const std::string pkcs8 = key_.private_pkcs8_b64;
    // Makes sure that the two key texts really differ; otherwise the comparison of signatures
    // would prove nothing.
    ASSERT_NE(pkcs8, key_text());
    auto a = device_sign_private_key_raw("message", key_text());
    auto b = device_sign_private_key_raw("message", pkcs8);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);  // RSASSA-PKCS1-v1_5 is deterministic
}

TEST_F(DeviceKeysTest, BadKeyTextIsEncryptionError) {
    const std::string good = key_text();
    // The raw DER is the source for the variants below that change only the encoding or the
    // length, so they differ from the accepted text in one respect.
    const std::string der = *vrk::base64::decode(good);
    const std::string url = vrk::base64::encode_url(der);
    const std::vector<std::string> bad = {
        "",
        "abc",
        good + "\n",
        good + "\r\n",
        " " + good,
        good.substr(0, 64) + "\n" + good.substr(64),
        url,
        key_.private_pem,
        vrk::base64::encode("not a key at all"),
        key_.public_b64,  // a public key is no private key
        vrk::base64::encode(der.substr(0, 300)),  // truncated DER
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        auto sig = device_sign_private_key_raw("message", text);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error(), VRKError::EncryptionError);
        // Checked inside the loop, so a leftover entry is reported against the key text that
        // caused it.
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
    }
}

TEST_F(DeviceKeysTest, OpensslCommandLineVerifiesSignature) {
    // The line feed and the two-byte UTF-8 character show that the external tool and the signer
    // see exactly the same bytes.
    const std::string data = "{\"success\":true}\n\xC3\xA9";
    auto sig = device_sign_private_key_raw(data, key_text());
    ASSERT_TRUE(sig.has_value());
    const auto ok = vrk::test::openssl_verify(key_, data, *sig);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output, "Verified OK\n");
    const auto bad = vrk::test::openssl_verify(key_, data + "!", *sig);
    EXPECT_NE(bad.status, 0) << bad.output;
}

// ---- device_priv_key_decrypt ------------------------------------------------

TEST_F(DeviceKeysTest, DecryptRoundTrip) {
    write_store();
    struct Case {
        std::string plain;
        std::string expected;
    };
    // In the NUL case the literals are split because a hex escape takes as many hex digits as
    // follow: \x00ab would be read as one escape. The limit of 245 bytes is the 256-byte modulus
    // less the 11 bytes that PKCS#1 v1.5 padding needs.
    const std::vector<Case> cases = {
        {"1234", "1234"},
        {" 12 34\r\n", " 12 34\r\n"},                 // only NULs are removed
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"\x00\x00" "ab\x00" "cd\x00"s, "ab\x00" "cd"s},  // leading and trailing NULs go
        {"\x00\x00"s, ""},
        {std::string(245, 'p'), std::string(245, 'p')},  // largest plaintext for 2048 bits
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes, so a plaintext with NULs stays readable in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(c.plain.substr(0, 20)));
        const std::string ciphertext = encrypt_b64(key_, c.plain);
        ASSERT_EQ(ciphertext.size(), 344u);
        auto plain = device_priv_key_decrypt(ciphertext, dir_.path());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(std::string(plain->view()), c.expected);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceKeysTest, DecryptFailuresAreDecryptionError) {
    write_store();
    const std::string good = encrypt_b64(key_, "1234");
    const std::string raw = *vrk::base64::decode(good);
    // The good ciphertext is 344 characters and ends in two padding signs, because 256 leaves a
    // remainder of 1 when divided by 3. Cutting 2 characters therefore removes just the padding.
    // The two UTF-8 cases decrypt properly and fail only on the resulting text.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not base64", "abc"},
        {"empty", ""},
        {"missing padding", good.substr(0, good.size() - 2)},
        {"line break inside", good.substr(0, 76) + "\n" + good.substr(76)},
        {"trailing line break", good + "\n"},
        {"base64url", vrk::base64::encode_url(raw)},
        {"256 zero bytes", vrk::base64::encode(std::string(256, '\0'))},
        {"other key's ciphertext", encrypt_b64(other_key_, "1234")},
        {"flipped bit", vrk::base64::encode(std::string(raw).replace(100, 1, 1, raw[100] ^ 1))},
        {"too long", vrk::base64::encode(raw + "x")},
        {"plaintext not UTF-8", encrypt_b64(key_, "12\xFF\xFE")},
        {"plaintext truncated UTF-8", encrypt_b64(key_, "\xC3")},
    };
    for (const auto& [name, ciphertext] : bad) {
        SCOPED_TRACE(name);
        auto plain = device_priv_key_decrypt(ciphertext, dir_.path());
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error(), VRKError::DecryptionError);
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
    }
}

TEST_F(DeviceKeysTest, DecryptWithoutReadableKeyIsKeystoreMissing) {
    const std::string ciphertext = encrypt_b64(key_, "1234");
    // No key store: nothing is created.
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, dir_.path()).error(), VRKError::KeystoreMissingError);
    // This text is not valid base64 either, yet the missing store is what gets reported. With a
    // store in place the same input gives DecryptionError.
    EXPECT_EQ(device_priv_key_decrypt("abc", dir_.path()).error(), VRKError::KeystoreMissingError);
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    // Only the private key file.
    write_text(dir_ / "device.priv", key_text());
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, dir_.path()).error(), VRKError::KeystoreMissingError);

    // Key file that is no UTF-8 text.
    write_store();
    // get_device_priv_key reports such content as ConfigurationError, but decryption reports it as
    // a missing key store.
    write_text(dir_ / "device.priv", "\xFF");
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, dir_.path()).error(), VRKError::KeystoreMissingError);
}

TEST_F(DeviceKeysTest, DecryptWithDamagedKeyTextIsDecryptionError) {
    write_store();
    const std::string ciphertext = encrypt_b64(key_, "1234");
    // These texts are readable UTF-8, so the key file passes the reading step and the failure
    // comes from using the text as a key. That is why the error differs from the previous test.
    const std::vector<std::string> damaged = {key_text() + "\n", "abc",
                                              key_.public_b64};
    for (const auto& text : damaged) {
        write_text(dir_ / "device.priv", text);
        EXPECT_EQ(device_priv_key_decrypt(ciphertext, dir_.path()).error(), VRKError::DecryptionError);
    }
    // The store itself is left as it was.
    EXPECT_EQ(read_text(dir_ / "device.priv"), damaged.back());
}

TEST_F(DeviceKeysTest, DecryptAcceptsPkcs8KeyFile) {
    write_store();
    write_text(dir_ / "device.priv", key_.private_pkcs8_b64);
    auto plain = device_priv_key_decrypt(encrypt_b64(key_, "0000"), dir_.path());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->view()), "0000");
}

}  // namespace
