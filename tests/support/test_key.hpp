// A fresh RSA device key for tests, in the forms the key files and outside tools use.
#pragma once

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

struct TestKey {
    std::string private_b64;        // base64 of the PKCS#1 DER private key: the "device.priv" text
    std::string private_pkcs8_b64;  // base64 of the PKCS#8 DER private key
    std::string private_pem;        // PEM private key (not a valid "device.priv" text)
    std::string public_b64;         // base64 of the DER SubjectPublicKeyInfo
    std::string public_pem;         // for `openssl dgst -verify`
    std::shared_ptr<EVP_PKEY> pkey;

    // Writes "device.priv" and "device.pub" into `folder`.
    void write_device_files(const std::filesystem::path& folder) const {
        write_text(folder / "device.priv", private_b64);
        write_text(folder / "device.pub", public_b64);
    }
};

namespace detail {

// Base64 of what an i2d_* call wrote into `der` (`len` bytes); frees the buffer.
inline std::string der_b64(unsigned char* der, int len) {
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    if (len <= 0) throw std::runtime_error("test key: DER encoding failed");
    return base64::encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
}

// The text a PEM_write_bio_* call writes, given as `write(bio)`.
template <class Write>
std::string pem_text(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("test key: PEM encoding failed");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace detail

inline TestKey make_test_key(unsigned bits = 2048) {
    TestKey k;
    k.pkey.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
    if (!k.pkey) throw std::runtime_error("test key: RSA key generation failed");
    EVP_PKEY* key = k.pkey.get();

    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);  // RSAPrivateKey for an RSA key
    k.private_b64 = detail::der_b64(der, len);

    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                  PKCS8_PRIV_KEY_INFO_free);
    der = nullptr;
    len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : -1;
    k.private_pkcs8_b64 = detail::der_b64(der, len);

    der = nullptr;
    len = i2d_PUBKEY(key, &der);
    k.public_b64 = detail::der_b64(der, len);

    k.private_pem = detail::pem_text(
        [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    k.public_pem = detail::pem_text([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
    return k;
}

// Encrypts `text` for the key with RSAES-PKCS1-v1_5, in base64: what a page sends.
// Throws when OpenSSL refuses (e.g. `text` too long for the key).
inline std::string encrypt_b64(const TestKey& key, std::string_view text) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, text.size()) != 1)
        throw std::runtime_error("test key: encryption failed");
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, text.size()) != 1)
        throw std::runtime_error("test key: encryption failed");
    out.resize(len);
    return base64::encode(out);
}

// Verifies a base64 RSASSA-PKCS1-v1_5 SHA-256 signature over `message` in-process.
// Leaves OpenSSL's error queue empty, so callers can check the code under test left it so too.
inline bool verifies(const TestKey& key, std::string_view message, std::string_view signature_b64) {
    const auto sig = base64::decode(signature_b64);
    if (!sig) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey.get()) == 1 &&
                    EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

// What `openssl dgst -sha256 -verify` answers for a base64 signature over `message`.
struct OpensslVerifyResult {
    int status = -1;     // as pclose reports it; 0 is success
    std::string output;  // stdout and stderr together
};

// A key known only by its public half, as "device.pub" holds it (base64 of the
// DER SubjectPublicKeyInfo): enough for the verification helpers.
inline TestKey key_from_public_b64(const std::string& public_b64) {
    TestKey key;
    key.public_b64 = public_b64;
    const auto der = base64::decode(public_b64);
    if (!der) throw std::runtime_error("not base64: " + public_b64);
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (pkey == nullptr) throw std::runtime_error("not a public key");
    key.pkey.reset(pkey, EVP_PKEY_free);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    key.public_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return key;
}

inline OpensslVerifyResult openssl_verify(const TestKey& key, const std::string& message,
                                          const std::string& signature_b64) {
    OpensslVerifyResult result;
    const auto sig = base64::decode(signature_b64);
    if (!sig) return result;
    TempDir dir;
    write_text(dir / "pub.pem", key.public_pem);
    write_text(dir / "sig.bin", *sig);
    write_text(dir / "data.bin", message);
    const std::string cmd = "openssl dgst -sha256 -verify '" + (dir / "pub.pem").string() + "' -signature '" +
                            (dir / "sig.bin").string() + "' '" + (dir / "data.bin").string() + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) result.output += buf;
    result.status = ::pclose(pipe);
    return result;
}

// The output (stdout and stderr together) and status of a shell command.
inline OpensslVerifyResult run_command(const std::string& command) {
    OpensslVerifyResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) result.output += buf;
    result.status = ::pclose(pipe);
    return result;
}

// The "device.pub" text (base64 of the DER SubjectPublicKeyInfo) that belongs to
// a "device.priv" text; empty when the text is no base64 DER private key.
inline std::string public_b64_of(std::string_view private_b64) {
    const auto der = base64::decode(private_b64);
    if (!der) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())), EVP_PKEY_free);
    ERR_clear_error();
    if (!key) return {};
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(key.get(), &out);
    return len > 0 ? detail::der_b64(out, len) : std::string();
}

// Whether the openssl command-line tool accepts a base64 signature over `message`.
inline bool openssl_verifies(const TestKey& key, const std::string& message, const std::string& signature_b64) {
    return openssl_verify(key, message, signature_b64).status == 0;
}

// The PKCS#1 RSAPublicKey PEM block ("BEGIN RSA PUBLIC KEY") of the key.
inline std::string public_pkcs1_pem(const TestKey& key) {
    return detail::pem_text([&](BIO* bio) {
        std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
            OSSL_ENCODER_CTX_new_for_pkey(key.pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr),
            OSSL_ENCODER_CTX_free);
        return ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0 ? OSSL_ENCODER_to_bio(ctx.get(), bio) : 0;
    });
}

// The raw DER bytes of the PKCS#1 private key: the "device_der.priv" content.
inline std::string private_pkcs1_der(const TestKey& key) {
    const auto der = base64::decode(key.private_b64);
    if (!der) throw std::runtime_error("test key: bad private key text");
    return *der;
}

}  // namespace vrk::test
