#include "security/device_keys.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vrk::VRKError;
using vrk::security::device_priv_key_decrypt;
using vrk::security::device_sign_private_key_raw;
using vrk::security::get_device_priv_key;

struct PKeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

std::string der_private_pkcs1(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int len = i2d_PrivateKey(key, &out);  // RSAPrivateKey for an RSA key
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

std::string der_private_pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

std::string der_public(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

std::string pem_public(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

std::string pem_private(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}

bool verify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

std::string encrypt(EVP_PKEY* key, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size()), 1);
    std::string out(len, '\0');
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in,
                               plain.size()),
              1);
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return vrk::base64::encode(out);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeviceKeysTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = PKeyPtr(EVP_RSA_gen(2048));
        other_key_ = PKeyPtr(EVP_RSA_gen(2048));
        ASSERT_TRUE(key_ && other_key_);
    }
    static void TearDownTestSuite() {
        key_.reset();
        other_key_.reset();
    }

    void SetUp() override {
        static std::atomic<int> counter{0};
        const char* base = std::getenv("VRK_TEST_TMP");
        const fs::path root = base != nullptr && *base != '\0' ? fs::path(base)
                                                               : fs::temp_directory_path();
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        folder_ = root / ("device-keys-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + info->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ERR_clear_error();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    static std::string key_text() { return vrk::base64::encode(der_private_pkcs1(key_.get())); }

    // The two key files as the key store writes them.
    void write_store() {
        write_file(folder_ / "device.priv", key_text());
        write_file(folder_ / "device.pub", vrk::base64::encode(der_public(key_.get())));
    }

    static PKeyPtr key_;
    static PKeyPtr other_key_;
    fs::path folder_;
};

PKeyPtr DeviceKeysTest::key_;
PKeyPtr DeviceKeysTest::other_key_;

// ---- get_device_priv_key ----------------------------------------------------

TEST_F(DeviceKeysTest, GetPrivKeyReturnsFileContentUnchanged) {
    write_store();
    const std::string content = key_text() + "\n";
    write_file(folder_ / "device.priv", content);
    auto text = get_device_priv_key(folder_);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, content);

    // Read afresh on every call.
    write_file(folder_ / "device.priv", "other");
    text = get_device_priv_key(folder_);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "other");
}

TEST_F(DeviceKeysTest, GetPrivKeyNeedsBothKeyFiles) {
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::KeystoreMissingError);
    EXPECT_EQ(get_device_priv_key(folder_ / "absent").error(), VRKError::KeystoreMissingError);

    write_file(folder_ / "device.priv", key_text());
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::KeystoreMissingError);

    fs::remove(folder_ / "device.priv");
    write_file(folder_ / "device.pub", "pub");
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::KeystoreMissingError);
}

TEST_F(DeviceKeysTest, GetPrivKeyRefusesUnreadableOrNonUtf8Content) {
    write_store();
    write_file(folder_ / "device.priv", "MII\xFF\xFE");
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::ConfigurationError);

    fs::remove(folder_ / "device.priv");
    fs::create_directory(folder_ / "device.priv");
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::ConfigurationError);

    // A FIFO in the key's place must neither block nor be read.
    fs::remove(folder_ / "device.priv");
    ASSERT_EQ(::mkfifo((folder_ / "device.priv").c_str(), 0600), 0);
    EXPECT_EQ(get_device_priv_key(folder_).error(), VRKError::ConfigurationError);
}

TEST_F(DeviceKeysTest, GetPrivKeyReadsEmptyFile) {
    write_store();
    write_file(folder_ / "device.priv", "");
    auto text = get_device_priv_key(folder_);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
}

// ---- device_sign_private_key_raw --------------------------------------------

TEST_F(DeviceKeysTest, SignatureVerifiesWithPublicKey) {
    const std::vector<std::string> messages = {"", "\"a\\nb\"", "{\"valid\":true}",
                                               std::string(100000, 'x'), "\x00\xFF"s};
    for (const auto& message : messages) {
        auto sig = device_sign_private_key_raw(message, key_text());
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(sig->size(), 344u);
        const auto raw = vrk::base64::decode(*sig);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 256u);
        EXPECT_TRUE(verify(key_.get(), message, *raw));
        EXPECT_FALSE(verify(key_.get(), message + "x", *raw));
        EXPECT_FALSE(verify(other_key_.get(), message, *raw));
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceKeysTest, Pkcs8KeyTextSignsLikePkcs1) {
    const std::string pkcs8 = vrk::base64::encode(der_private_pkcs8(key_.get()));
    ASSERT_NE(pkcs8, key_text());
    auto a = device_sign_private_key_raw("message", key_text());
    auto b = device_sign_private_key_raw("message", pkcs8);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);  // RSASSA-PKCS1-v1_5 is deterministic
}

TEST_F(DeviceKeysTest, BadKeyTextIsEncryptionError) {
    const std::string good = key_text();
    std::string url = vrk::base64::encode_url(der_private_pkcs1(key_.get()));
    const std::vector<std::string> bad = {
        "",
        "abc",
        good + "\n",
        good + "\r\n",
        " " + good,
        good.substr(0, 64) + "\n" + good.substr(64),
        url,
        pem_private(key_.get()),
        vrk::base64::encode("not a key at all"),
        vrk::base64::encode(der_public(key_.get())),  // a public key is no private key
        vrk::base64::encode(der_private_pkcs1(key_.get()).substr(0, 300)),  // truncated DER
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        auto sig = device_sign_private_key_raw("message", text);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error(), VRKError::EncryptionError);
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
    }
}

TEST_F(DeviceKeysTest, OpensslCommandLineVerifiesSignature) {
    const std::string data = "{\"success\":true}\n\xC3\xA9";
    auto sig = device_sign_private_key_raw(data, key_text());
    ASSERT_TRUE(sig.has_value());
    write_file(folder_ / "pub.pem", pem_public(key_.get()));
    write_file(folder_ / "sig.bin", *vrk::base64::decode(*sig));
    write_file(folder_ / "data", data);
    write_file(folder_ / "other", data + "!");

    auto run = [&](const char* data_file) {
        const std::string cmd = "cd '" + folder_.string() +
                                "' && openssl dgst -sha256 -verify pub.pem -signature sig.bin " +
                                data_file + " 2>&1";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string output;
        char buf[256];
        while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        return std::make_pair(status, output);
    };
    auto [ok_status, ok_output] = run("data");
    EXPECT_EQ(ok_status, 0) << ok_output;
    EXPECT_EQ(ok_output, "Verified OK\n");
    auto [bad_status, bad_output] = run("other");
    EXPECT_NE(bad_status, 0) << bad_output;
}

// ---- device_priv_key_decrypt ------------------------------------------------

TEST_F(DeviceKeysTest, DecryptRoundTrip) {
    write_store();
    struct Case {
        std::string plain;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"1234", "1234"},
        {" 12 34\r\n", " 12 34\r\n"},                 // only NULs are removed
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"\x00\x00" "ab\x00" "cd\x00"s, "ab\x00" "cd"s},  // leading and trailing NULs go
        {"\x00\x00"s, ""},
        {std::string(245, 'p'), std::string(245, 'p')},  // largest plaintext for 2048 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.plain.substr(0, 20)));
        const std::string ciphertext = encrypt(key_.get(), c.plain);
        ASSERT_EQ(ciphertext.size(), 344u);
        auto plain = device_priv_key_decrypt(ciphertext, folder_);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(std::string(plain->view()), c.expected);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceKeysTest, DecryptFailuresAreDecryptionError) {
    write_store();
    const std::string good = encrypt(key_.get(), "1234");
    const std::string raw = *vrk::base64::decode(good);
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not base64", "abc"},
        {"empty", ""},
        {"missing padding", good.substr(0, good.size() - 2)},
        {"line break inside", good.substr(0, 76) + "\n" + good.substr(76)},
        {"trailing line break", good + "\n"},
        {"base64url", vrk::base64::encode_url(raw)},
        {"256 zero bytes", vrk::base64::encode(std::string(256, '\0'))},
        {"other key's ciphertext", encrypt(other_key_.get(), "1234")},
        {"flipped bit", vrk::base64::encode(std::string(raw).replace(100, 1, 1, raw[100] ^ 1))},
        {"too long", vrk::base64::encode(raw + "x")},
        {"plaintext not UTF-8", encrypt(key_.get(), "12\xFF\xFE")},
        {"plaintext truncated UTF-8", encrypt(key_.get(), "\xC3")},
    };
    for (const auto& [name, ciphertext] : bad) {
        SCOPED_TRACE(name);
        auto plain = device_priv_key_decrypt(ciphertext, folder_);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error(), VRKError::DecryptionError);
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
    }
}

TEST_F(DeviceKeysTest, DecryptWithoutReadableKeyIsKeystoreMissing) {
    const std::string ciphertext = encrypt(key_.get(), "1234");
    // No key store: nothing is created.
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, folder_).error(), VRKError::KeystoreMissingError);
    EXPECT_EQ(device_priv_key_decrypt("abc", folder_).error(), VRKError::KeystoreMissingError);
    EXPECT_TRUE(fs::is_empty(folder_));

    // Only the private key file.
    write_file(folder_ / "device.priv", key_text());
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, folder_).error(), VRKError::KeystoreMissingError);

    // Key file that is no UTF-8 text.
    write_store();
    write_file(folder_ / "device.priv", "\xFF");
    EXPECT_EQ(device_priv_key_decrypt(ciphertext, folder_).error(), VRKError::KeystoreMissingError);
}

TEST_F(DeviceKeysTest, DecryptWithDamagedKeyTextIsDecryptionError) {
    write_store();
    const std::string ciphertext = encrypt(key_.get(), "1234");
    const std::vector<std::string> damaged = {key_text() + "\n", "abc",
                                              vrk::base64::encode(der_public(key_.get()))};
    for (const auto& text : damaged) {
        write_file(folder_ / "device.priv", text);
        EXPECT_EQ(device_priv_key_decrypt(ciphertext, folder_).error(), VRKError::DecryptionError);
    }
    // The store itself is left as it was.
    EXPECT_EQ(read_file(folder_ / "device.priv"), damaged.back());
}

TEST_F(DeviceKeysTest, DecryptAcceptsPkcs8KeyFile) {
    write_store();
    write_file(folder_ / "device.priv", vrk::base64::encode(der_private_pkcs8(key_.get())));
    auto plain = device_priv_key_decrypt(encrypt(key_.get(), "0000"), folder_);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->view()), "0000");
}

}  // namespace
