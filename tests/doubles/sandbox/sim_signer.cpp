/*
 * Signs a base64 digest with a private key read from a PEM file and returns the signature as
 * base64. Each signature takes the same path: load the key and check its type, decode the digest,
 * map its length to a hash, then hand the bytes to OpenSSL. Nothing is kept between calls, so the
 * key file is read again each time. Failures found on the way are thrown as ScenarioError, and the
 * smart pointers release the OpenSSL objects then too.
 */
#include "sim_signer.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "sim_scenario.hpp"

namespace vrk::sim {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The file is closed by its own smart pointer, also when the PEM text cannot be parsed or the key
// type is refused.
Key load_key(const std::string& key_file) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_file.c_str(), "rb"), &std::fclose);
    if (!file) throw ScenarioError("cannot open the key file " + key_file);
    Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key) throw ScenarioError("no PEM private key in " + key_file);
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) throw ScenarioError("neither an RSA nor an EC key: " + key_file);
    return key;
}

std::string decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) throw ScenarioError("the digest is not base64");
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw ScenarioError("the digest is not base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // Example: "YQ==" makes EVP_DecodeBlock report 3 bytes; its two padding characters bring the
    // size down to 1.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    bytes.resize(size);
    return bytes;
}

std::string encode_base64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock ends its text with a NUL, hence the extra character: 32 bytes need 44
    // characters plus 1, and the resize below cuts the NUL off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Returns null for a length without a matching hash. sign_digest then refuses the digest for EC
// keys as well, although only RSA uses the hash itself.
const EVP_MD* hash_of_length(std::size_t length, bool sha3) {
    switch (length) {
        case 20: return sha3 ? nullptr : EVP_sha1();
        case 32: return sha3 ? EVP_sha3_256() : EVP_sha256();
        case 48: return sha3 ? EVP_sha3_384() : EVP_sha384();
        case 64: return sha3 ? EVP_sha3_512() : EVP_sha512();
        default: return nullptr;
    }
}

}  // namespace

void check_signing_key(const std::string& key_file) { load_key(key_file); }

std::string sign_digest(const std::string& key_file, std::string_view digest_b64, std::string_view algorithm) {
    const Key key = load_key(key_file);
    const std::string digest = decode_base64(digest_b64);
    // "sha3_256" and the like; "sha384" is SHA-2.
    const bool sha3 = algorithm.find("sha3_") != std::string_view::npos;
    const EVP_MD* hash = hash_of_length(digest.size(), sha3);
    if (hash == nullptr)
        throw ScenarioError("a digest of " + std::to_string(digest.size()) + " bytes is no " +
                            (sha3 ? "SHA-3" : "SHA-1 or SHA-2") + " digest");

    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0) throw ScenarioError("the key cannot sign");
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA &&
        (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
         EVP_PKEY_CTX_set_signature_md(context.get(), hash) <= 0))
        throw ScenarioError("the key cannot sign PKCS#1 v1.5");
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    std::size_t size = 0;
    // With a null buffer this call only reports the largest possible size. The second call sets
    // the real one, which can be smaller for a DER ECDSA signature, so the buffer is cut before
    // encoding.
    if (EVP_PKEY_sign(context.get(), nullptr, &size, in, digest.size()) <= 0) throw ScenarioError("signing failed");
    std::vector<unsigned char> signature(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, in, digest.size()) <= 0)
        throw ScenarioError("signing failed");
    signature.resize(size);
    return encode_base64(signature);
}

}  // namespace vrk::sim
