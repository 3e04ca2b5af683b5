// The operations that use the device key pair (encryption, decryption,
// signing) and the digest of data to be signed. Key texts, plaintexts and
// decrypted values are never logged.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/device_keys.hpp"
#include "security/ossl.hpp"

namespace vrk::security {
namespace {

using ossl::ClearErrorsOnExit;
using ossl::load_private_key_text;
using ossl::sha256;
using ossl::PKeyCtxPtr;
using ossl::PKeyPtr;
using ossl::WipeOnExit;

// The base64 of the SHA-256 signature of `message` under the default scheme of
// `key` (RSASSA-PKCS1-v1_5 for RSA). One signing call into a buffer of the
// key's size. `key` is only read, so threads may share it.
vrk::Result<std::string> sign_sha256(EVP_PKEY* key, std::string_view message) {
    const EVP_MD* md = sha256();
    const int size = EVP_PKEY_get_size(key);
    // The key size is the upper bound of a signature's length, so one buffer of that size is
    // enough.
    if (md == nullptr || size <= 0) return VRKError::EncryptionError;
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) <= 0) {
        return VRKError::EncryptionError;
    }
    std::string signature(static_cast<std::size_t>(size), '\0');
    std::size_t sig_len = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0 ||
        sig_len == 0 || sig_len > signature.size()) {
        return VRKError::EncryptionError;
    }
    // The call sets the length really written, which for some key types is below the bound;
    // without the cut, trailing zero bytes would be encoded too.
    signature.resize(sig_len);
    return base64::encode(signature);
}

// Loads the RSA public key of a "device.pub" text: base64 of exactly one DER
// SubjectPublicKeyInfo. nullptr otherwise.
PKeyPtr load_rsa_public_key_text(std::string_view key_text) {
    const std::optional<std::string> der = base64::decode(key_text);
    // The decoder takes its length as a long, so a larger size must be turned away before the
    // cast.
    if (!der || der->empty() || der->size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    // The decoder moves `p` past what it consumed; if `p` is not at the end, bytes follow the key
    // structure and the text is refused.
    if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size() ||
        !EVP_PKEY_is_a(key.get(), "RSA")) {
        return nullptr;
    }
    return key;
}

// PKCS#1 v1.5 decryption must report a block that does not check out, not
// hand back a synthetic plaintext. OpenSSL releases with implicit rejection
// expose this switch; older ones always fail explicitly.
constexpr const char* kImplicitRejectionParam = "rsa_pkcs1_implicit_rejection";

// True when the switch was turned off or this OpenSSL does not offer it; false only when it is
// offered but could not be set. The context must already be initialised for decryption, since its
// settable parameters belong to that operation.
bool disable_implicit_rejection(EVP_PKEY_CTX* ctx) {
    const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
    if (settable == nullptr || OSSL_PARAM_locate_const(settable, kImplicitRejectionParam) == nullptr) {
        return true;
    }
    unsigned int off = 0;
    // The array holds the address of `off`, not its value, so both must live until the set call.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(kImplicitRejectionParam, &off),
        OSSL_PARAM_construct_end(),
    };
    return EVP_PKEY_CTX_set_params(ctx, params) > 0;
}

// The PKCS#1 v1.5 encryption padding takes 11 bytes of the k-byte block.
constexpr std::size_t kPkcs1Overhead = 11;

}  // namespace

// Reads the public key from `folder` on each call and encrypts the plaintext as a single block, so
// its length is limited by the key size. The padding is random: the same plaintext gives a
// different text each time.
vrk::Result<std::string> device_pub_key_encrypt(std::string_view plaintext,
                                                const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "device_pub_key_encrypt");
    ClearErrorsOnExit clear_errors;

    const vrk::Result<std::string> key_text = get_device_pub_key(folder);
    if (!key_text) return VRKError::KeystoreMissingError;

    PKeyPtr key = load_rsa_public_key_text(*key_text);
    if (!key) return VRKError::EncryptionError;
    const int size = EVP_PKEY_get_size(key.get());
    if (size <= static_cast<int>(kPkcs1Overhead)) return VRKError::EncryptionError;
    const auto k = static_cast<std::size_t>(size);
    // With a 2048-bit key, k is 256 and at most 245 bytes fit; longer input is refused, not split.
    if (plaintext.size() > k - kPkcs1Overhead) return VRKError::EncryptionError;

    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return VRKError::EncryptionError;
    }
    std::string ciphertext(k, '\0');
    std::size_t out_len = ciphertext.size();
    // An RSA ciphertext is as long as the modulus, so any other length counts as a failure.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(ciphertext.data()), &out_len,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size()) <= 0 ||
        out_len != k) {
        return VRKError::EncryptionError;
    }

    std::string encoded = base64::encode(ciphertext);
    log::event(kKeysLogTarget, log::Level::Debug, "Encrypted: " + encoded);
    return encoded;
}

// The key comes from the caller as text and is parsed anew on each call, with no folder read. Any
// key type the loader accepts may sign, as RSA is not demanded here.
vrk::Result<std::string> device_sign_private_key_raw(std::string_view message,
                                                     std::string_view key_text) {
    log::Span span(kKeysLogTarget, "device_sign_private_key_raw");
    ClearErrorsOnExit clear_errors;

    PKeyPtr key = load_private_key_text(key_text);
    if (!key) return VRKError::EncryptionError;
    return sign_sha256(key.get(), message);
}

// Reverses `device_pub_key_encrypt` with the private key from `folder`. A key that cannot be read
// is a keystore error; from then on every failure, whether in the base64, the key, the padding or
// the text, gives the same DecryptionError.
vrk::Result<SecretText> device_priv_key_decrypt(std::string_view encrypted_b64,
                                                const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "device_priv_key_decrypt");
    ClearErrorsOnExit clear_errors;

    vrk::Result<std::string> key_text = get_device_priv_key(folder);
    if (!key_text) return VRKError::KeystoreMissingError;
    // Declared right after the key text is known to exist, so each later return, early or not,
    // wipes it.
    WipeOnExit wipe_key_text(*key_text);

    const std::optional<std::string> ciphertext = base64::decode(encrypted_b64);
    if (!ciphertext) return VRKError::DecryptionError;

    PKeyPtr key = load_private_key_text(*key_text);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return VRKError::DecryptionError;

    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The order matters: padding and the rejection switch are settings of an initialised
    // decryption, so both follow the init call and come before the first decrypt.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        !disable_implicit_rejection(ctx.get())) {
        return VRKError::DecryptionError;
    }

    const auto* in = reinterpret_cast<const unsigned char*>(ciphertext->data());
    std::size_t out_len = 0;
    // With no output buffer this call only reports the largest size the plaintext may take; the
    // second call sets the real length.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext->size()) <= 0) {
        return VRKError::DecryptionError;
    }
    std::string plain(out_len, '\0');
    // `plain` is never shortened to the real length, so the wipe covers the whole buffer the
    // decryption could write to.
    WipeOnExit wipe_plain(plain);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len, in,
                         ciphertext->size()) <= 0) {
        return VRKError::DecryptionError;
    }

    std::string_view text(plain.data(), out_len);
    // Zero bytes are valid UTF-8, so padding with them does not fail this check and is cut off
    // afterwards.
    if (!unicode::is_valid_utf8(text)) return VRKError::DecryptionError;
    // Only zero bytes at the ends go; those inside stay. In a text of two zeros, "ab", a zero, "c"
    // and a zero, `first` is 2 and `last` is 5, which keeps four bytes. A text of zeros alone, or
    // an empty one, gives an empty secret.
    const std::size_t first = text.find_first_not_of('\0');
    if (first == std::string_view::npos) return SecretText();
    const std::size_t last = text.find_last_not_of('\0');
    return SecretText(text.substr(first, last - first + 1));
}

// Names are compared exactly, case included, so "SHA512" falls to the default, SHA-256. No name is
// an error.
DigestAlgorithm map_algorithm(std::string_view name) {
    log::Span span(kKeysLogTarget, "map_algorithm");
    if (name == "sha384" || name == "sha2_384" || name == "sha3_384") return DigestAlgorithm::Sha384;
    if (name == "sha512" || name == "sha2_512" || name == "sha3_512") return DigestAlgorithm::Sha512;
    // "sha256", "sha2_256", "sha3_256" and every other name.
    return DigestAlgorithm::Sha256;
}

// The digest is taken over `data` as given, and the base64 is of the raw digest bytes, not of
// their hex form: SHA-256 gives 32 bytes and so 44 characters, SHA-512 gives 64 bytes and 88
// characters.
std::string base64_encode_and_digest_data(std::string_view algorithm, std::string_view data) {
    log::Span span(kKeysLogTarget, "base64_encode_and_digest_data");
    const EVP_MD* md = nullptr;
    switch (map_algorithm(algorithm)) {
        case DigestAlgorithm::Sha256: md = EVP_sha256(); break;
        case DigestAlgorithm::Sha384: md = EVP_sha384(); break;
        case DigestAlgorithm::Sha512: md = EVP_sha512(); break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
        // Only a broken OpenSSL installation gets here; there is no digest to answer.
        ERR_clear_error();
        // This is reported by an exception because the return type has no room for an error, and
        // an empty string could be mistaken for a digest.
        throw std::runtime_error("digest computation failed");
    }
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace vrk::security
