/*
 * Sets up one OpenSSL server context, then loads its private key and certificate chain. The
 * constructor fixes the protocol range, suites, groups and DH parameters, and throws if a checked
 * step fails. The two loaders work on the same SSL_CTX and give failures back as text; each
 * empties OpenSSL's per-thread error queue first, so that text holds its own errors alone. The key
 * goes in before the chain, because the explicit comparison of the two sits in the chain loader
 * and runs only when key_loaded is set.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

#include "http/tls_impl.hpp"

namespace vrk::http {

namespace {

// TLS 1.2 suites of the intermediate profile; TLS 1.3 keeps OpenSSL's three
// default suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:prime256v1:secp384r1";

// OpenSSL's queued errors as one text (oldest first); empties the queue.
std::string openssl_errors(std::string fallback) {
    std::string text;
    // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, so two queued
    // errors come out as "first; second".
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

// Never ask for a passphrase (OpenSSL's default would prompt on the terminal).
int no_passphrase(char*, int, int, void*) { return 0; }

// The RFC 7919 ffdhe2048 group as DH parameters.
EVP_PKEY* ffdhe2048() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (ctx == nullptr) return nullptr;
    // OpenSSL takes a non-const pointer here, hence a local array, which must live until
    // EVP_PKEY_fromdata has read it. Length 0 makes OpenSSL measure the string itself.
    char group[] = "ffdhe2048";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEY_PARAMETERS, const_cast<OSSL_PARAM*>(params)) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

}  // namespace

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {
    SSL_CTX* ctx = impl_->context.native_handle();
    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The chain stops at the first refusal, so the error text tells of that step. Automatic DH is
    // switched off because explicit parameters are installed below.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1 && SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1 && SSL_CTX_set_dh_auto(ctx, 0) == 1;
    if (ok) {
        EVP_PKEY* dh = ffdhe2048();
        ok = dh != nullptr && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) == 1;  // takes `dh` on success
        if (!ok && dh != nullptr) EVP_PKEY_free(dh);
    }
    // impl_ is already built, so the context is still freed, although ~TlsContext does not run
    // when the constructor throws.
    if (!ok) throw std::runtime_error("TLS set-up failed: " + openssl_errors("unknown OpenSSL error"));
}

// Defaulted here because unique_ptr can delete Impl only where that type is complete.
TlsContext::~TlsContext() = default;

std::optional<std::string> TlsContext::load_private_key(const std::filesystem::path& pem_file) {
    SSL_CTX* ctx = impl_->context.native_handle();
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(ctx, pem_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return "cannot load the private key from " + pem_file.string() + ": " +
               openssl_errors("unknown OpenSSL error");
    impl_->key_loaded = true;
    return std::nullopt;
}

std::optional<std::string> TlsContext::load_certificate_chain(const std::filesystem::path& pem_file) {
    SSL_CTX* ctx = impl_->context.native_handle();
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, pem_file.c_str()) != 1)
        return "cannot load the certificate chain from " + pem_file.string() + ": " +
               openssl_errors("unknown OpenSSL error");
    // OpenSSL silently drops a loaded key that does not match the certificate;
    // a server without a usable key would fail every handshake, so refuse here.
    if (impl_->key_loaded && SSL_CTX_check_private_key(ctx) != 1) {
        // Keeps ready() false until a key is loaded again.
        impl_->key_loaded = false;
        return "the certificate in " + pem_file.string() + " does not belong to the private key: " +
               openssl_errors("key mismatch");
    }
    // Entries left in the queue could make SSL_get_error report a failure for a later, unrelated
    // TLS operation on this thread.
    ERR_clear_error();
    impl_->certificate_loaded = true;
    return std::nullopt;
}

bool TlsContext::ready() const { return impl_->key_loaded && impl_->certificate_loaded; }

}  // namespace vrk::http
