// A fresh RSA device key for tests, in the forms the key files and outside tools use.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base64.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

struct TestKey {
    std::string private_b64;  // base64 of the PKCS#1 DER private key: the "device.priv" text
    std::string public_b64;   // base64 of the DER SubjectPublicKeyInfo
    std::string public_pem;   // for `openssl dgst -verify`
    std::shared_ptr<EVP_PKEY> pkey;

    // Writes "device.priv" and "device.pub" into `folder`.
    void write_device_files(const std::filesystem::path& folder) const {
        write_text(folder / "device.priv", private_b64);
        write_text(folder / "device.pub", public_b64);
    }
};

inline TestKey make_test_key(unsigned bits = 2048) {
    TestKey k;
    k.pkey.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(k.pkey.get(), &der);
    k.private_b64 = base64::encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    der = nullptr;
    len = i2d_PUBKEY(k.pkey.get(), &der);
    k.public_b64 = base64::encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k.pkey.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    k.public_pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return k;
}

// Encrypts `text` for the key with RSAES-PKCS1-v1_5, in base64: what a page sends.
inline std::string encrypt_b64(const TestKey& key, std::string_view text) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, text.size());
    std::string out(len, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, text.size());
    out.resize(len);
    return base64::encode(out);
}

// Verifies a base64 signature over `message` with the openssl command-line tool.
inline bool openssl_verifies(const TestKey& key, const std::string& message, const std::string& signature_b64) {
    TempDir dir;
    const auto sig = base64::decode(signature_b64);
    if (!sig) return false;
    write_text(dir / "pub.pem", key.public_pem);
    write_text(dir / "sig.bin", *sig);
    write_text(dir / "data.bin", message);
    const std::string cmd = "openssl dgst -sha256 -verify '" + (dir / "pub.pem").string() + "' -signature '" +
                            (dir / "sig.bin").string() + "' '" + (dir / "data.bin").string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace vrk::test
