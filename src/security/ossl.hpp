// The OpenSSL plumbing of the security code: owning pointers for OpenSSL
// objects, the guard that empties the thread's error queue, buffers wiped when
// they go, the reader of key files, the private key loaders and the digest
// every signature uses.
#pragma once

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.hpp"

namespace vrk::security::ossl {

// Frees an OpenSSL object with its free function.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;

// OpenSSL leaves entries on the thread's error queue (on failures, and at
// times on success while probing key formats); none may leak into later calls.
class ClearErrorsOnExit {
public:
    ClearErrorsOnExit() = default;
    ~ClearErrorsOnExit() { ERR_clear_error(); }
    ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
    ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
};

// Wipes a buffer that held key material or a secret when the scope ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    ~WipeOnExit() { OPENSSL_cleanse(s_.data(), s_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

// A buffer that holds key material, wiped when it goes.
struct SecretBytes {
    std::string bytes;
    SecretBytes() = default;
    explicit SecretBytes(std::string b) : bytes(std::move(b)) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
};

// A file descriptor, closed when it goes (a negative one is left alone).
using core::Fd;

// The whole content of a key file, as bytes; nothing when it cannot be opened
// or read or is no regular file, and then `*error` (when given) is set to an
// errno value (EINVAL for a file that is no regular file). The open does not
// block, so a FIFO or device in the file's place cannot stall the caller. The
// buffer grows by copies that wipe the old one, so no stray copy of key
// material is left in freed memory; the caller wipes the content when done.
std::optional<std::string> read_key_file(const std::filesystem::path& path, int* error = nullptr);

// Loads a DER private key (PKCS#8 PrivateKeyInfo or the traditional form of
// its algorithm, e.g. PKCS#1 RSAPrivateKey).
PKeyPtr load_private_key_der(const std::string& der);

// Loads the private key of a key text; nullptr when the text is not canonical
// base64 or its bytes are no DER private key.
PKeyPtr load_private_key_text(std::string_view key_text);

// SHA-256, fetched once for the process: a fetch by name on every signature
// would look it up again under OpenSSL's process-wide store locks.
const EVP_MD* sha256();

}  // namespace vrk::security::ossl
