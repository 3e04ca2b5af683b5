#include "security/device_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::security {
namespace {

struct PKeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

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

// OpenSSL leaves entries on the thread's error queue (on failures, and at
// times on success while probing key formats); none may leak into later calls.
class ClearErrorsOnExit {
public:
    ClearErrorsOnExit() = default;
    ~ClearErrorsOnExit() { ERR_clear_error(); }
    ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
    ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Loads a DER private key (PKCS#8 PrivateKeyInfo or the traditional form of
// its algorithm, e.g. PKCS#1 RSAPrivateKey).
PKeyPtr load_private_key_der(const std::string& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return PKeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// Loads the private key of a key text; nullptr when the text is not canonical
// base64 or its bytes are no DER private key.
PKeyPtr load_private_key_text(std::string_view key_text) {
    std::optional<std::string> der = base64::decode(key_text);
    if (!der) return nullptr;
    WipeOnExit wipe(*der);
    return load_private_key_der(*der);
}

// PKCS#1 v1.5 decryption must report a block that does not check out, not
// hand back a synthetic plaintext. OpenSSL releases with implicit rejection
// expose this switch; older ones always fail explicitly.
constexpr const char* kImplicitRejectionParam = "rsa_pkcs1_implicit_rejection";

bool disable_implicit_rejection(EVP_PKEY_CTX* ctx) {
    const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
    if (settable == nullptr || OSSL_PARAM_locate_const(settable, kImplicitRejectionParam) == nullptr) {
        return true;
    }
    unsigned int off = 0;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(kImplicitRejectionParam, &off),
        OSSL_PARAM_construct_end(),
    };
    return EVP_PKEY_CTX_set_params(ctx, params) > 0;
}

}  // namespace

std::filesystem::path cert_device_path(const std::filesystem::path& folder,
                                       std::string_view file_name) {
    return folder / std::filesystem::path(file_name);
}

bool has_device_certs(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool priv = std::filesystem::exists(cert_device_path(folder, kDevicePrivFile), ec);
    const bool pub = std::filesystem::exists(cert_device_path(folder, kDevicePubFile), ec);
    return priv && pub;
}

vrk::Result<std::string> read_device_key_file(const std::filesystem::path& path) {
    // Non-blocking open so that a FIFO or device in the key's place cannot
    // stall the caller; only regular files are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return VRKError::ConfigurationError;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return VRKError::ConfigurationError;
    }

    // Read into one buffer, growing it by copies that wipe the old one, so no
    // stray copy of key material is left in freed memory.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            std::string bigger(text.size() * 2, '\0');
            std::memcpy(bigger.data(), text.data(), used);
            OPENSSL_cleanse(text.data(), text.size());
            text.swap(bigger);
        }
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(text.data(), text.size());
            return VRKError::ConfigurationError;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);  // shrinking keeps the buffer in place
    if (!unicode::is_valid_utf8(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        return VRKError::ConfigurationError;
    }
    return text;
}

vrk::Result<std::string> get_device_priv_key(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "get_device_priv_key");
    if (!has_device_certs(folder)) return VRKError::KeystoreMissingError;
    return read_device_key_file(cert_device_path(folder, kDevicePrivFile));
}

vrk::Result<std::string> device_sign_private_key_raw(std::string_view message,
                                                     std::string_view key_text) {
    log::Span span(kKeysLogTarget, "device_sign_private_key_raw");
    ClearErrorsOnExit clear_errors;

    PKeyPtr key = load_private_key_text(key_text);
    if (!key) return VRKError::EncryptionError;

    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return VRKError::EncryptionError;
    if (EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) <= 0) {
        return VRKError::EncryptionError;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t sig_len = 0;
    if (EVP_DigestSign(md.get(), nullptr, &sig_len, data, message.size()) <= 0 || sig_len == 0) {
        return VRKError::EncryptionError;
    }
    std::string signature(sig_len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len, data,
                       message.size()) <= 0) {
        return VRKError::EncryptionError;
    }
    signature.resize(sig_len);
    return base64::encode(signature);
}

vrk::Result<SecretText> device_priv_key_decrypt(std::string_view encrypted_b64,
                                                const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "device_priv_key_decrypt");
    ClearErrorsOnExit clear_errors;

    vrk::Result<std::string> key_text = get_device_priv_key(folder);
    if (!key_text) return VRKError::KeystoreMissingError;
    WipeOnExit wipe_key_text(*key_text);

    const std::optional<std::string> ciphertext = base64::decode(encrypted_b64);
    if (!ciphertext) return VRKError::DecryptionError;

    PKeyPtr key = load_private_key_text(*key_text);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return VRKError::DecryptionError;

    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        !disable_implicit_rejection(ctx.get())) {
        return VRKError::DecryptionError;
    }

    const auto* in = reinterpret_cast<const unsigned char*>(ciphertext->data());
    std::size_t out_len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, ciphertext->size()) <= 0) {
        return VRKError::DecryptionError;
    }
    std::string plain(out_len, '\0');
    WipeOnExit wipe_plain(plain);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len, in,
                         ciphertext->size()) <= 0) {
        return VRKError::DecryptionError;
    }

    std::string_view text(plain.data(), out_len);
    if (!unicode::is_valid_utf8(text)) return VRKError::DecryptionError;
    const std::size_t first = text.find_first_not_of('\0');
    if (first == std::string_view::npos) return SecretText();
    const std::size_t last = text.find_last_not_of('\0');
    return SecretText(text.substr(first, last - first + 1));
}

}  // namespace vrk::security
