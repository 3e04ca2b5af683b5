#include "security/device_signer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>
#include <vector>

#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "security/device_key_files.hpp"
#include "security/ossl.hpp"

namespace vrk::security {

using ossl::ClearErrorsOnExit;
using ossl::load_private_key_text;
using ossl::PKeyCtxPtr;
using ossl::PKeyPtr;
using ossl::sha256;

// The signer of a device key record: the parsed key, and private copies of it
// lent to one signature at a time. OpenSSL keeps one blinding state per RSA
// key object; threads sharing one object take turns on its lock, and all but
// its first user blind afresh for every signature. A copy comes with a signing
// context set up once (padding, digest), so a signature is one digest and one
// signing call. Copies are kept for reuse and go with the record.
class DeviceSigner {
public:
    explicit DeviceSigner(PKeyPtr key) : key_(std::move(key)) {}

    // nullptr when the text is no private key.
    static std::shared_ptr<DeviceSigner> parse(const std::string& key_text) {
        ClearErrorsOnExit clear_errors;
        PKeyPtr key = load_private_key_text(key_text);
        if (!key) return nullptr;
        return std::make_shared<DeviceSigner>(std::move(key));
    }

    // The same signature as `sign_sha256` with the parsed key.
    vrk::Result<std::string> sign(std::string_view message) {
        std::unique_ptr<Copy> copy = borrow();
        if (!copy) return VRKError::EncryptionError;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        std::string signature(copy->size, '\0');
        std::size_t sig_len = signature.size();
        if (EVP_Digest(message.data(), message.size(), digest, &digest_len, sha256(), nullptr) <= 0 ||
            EVP_PKEY_sign(copy->ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len, digest,
                          digest_len) <= 0 ||
            sig_len == 0 || sig_len > signature.size()) {
            return VRKError::EncryptionError;  // the copy is dropped, not lent again
        }
        give_back(std::move(copy));
        signature.resize(sig_len);
        return base64::encode(signature);
    }

private:
    struct Copy {
        PKeyPtr key;
        PKeyCtxPtr ctx;
        std::size_t size = 0;
    };

    std::unique_ptr<Copy> borrow() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Copy> copy = std::move(idle_.back());
                idle_.pop_back();
                return copy;
            }
        }
        auto copy = std::make_unique<Copy>();
        copy->key.reset(EVP_PKEY_dup(key_.get()));
        const EVP_MD* md = sha256();
        const int size = copy->key ? EVP_PKEY_get_size(copy->key.get()) : 0;
        if (md == nullptr || size <= 0) return nullptr;
        copy->size = static_cast<std::size_t>(size);
        copy->ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, copy->key.get(), nullptr));
        if (!copy->ctx || EVP_PKEY_sign_init(copy->ctx.get()) <= 0 ||
            (EVP_PKEY_is_a(copy->key.get(), "RSA") &&
             EVP_PKEY_CTX_set_rsa_padding(copy->ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
            EVP_PKEY_CTX_set_signature_md(copy->ctx.get(), md) <= 0) {
            return nullptr;
        }
        return copy;
    }

    void give_back(std::unique_ptr<Copy> copy) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(copy));
    }

    const PKeyPtr key_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Copy>> idle_;
};

namespace {

// The cache's log lines keep the target and span of the settings store that
// held the key before.
constexpr std::string_view kCacheTarget = "vrk_api::commons::utils";
// The envelope's signing step, as the answers' log shows it.
constexpr std::string_view kResponsesTarget = "vrk_api::commons::responses";

struct Cache {
    std::mutex lock;
    DeviceKeyHandle record;
};

Cache& cache() {
    static Cache c;
    return c;
}

void info(std::string_view message) { log::event(kCacheTarget, log::Level::Info, message); }

DeviceKeyHandle record_of(std::optional<std::string> value) {
    if (!value) return nullptr;
    return std::make_shared<const DeviceKeyRecord>(std::move(*value));
}

}  // namespace

DeviceKeyRecord::DeviceKeyRecord(std::string text) : text_(std::move(text)) {}

DeviceKeyRecord::DeviceKeyRecord(std::string text, std::shared_ptr<DeviceSigner> signer) : text_(std::move(text)) {
    std::call_once(signer_once_, [&] { signer_ = std::move(signer); });
}

DeviceKeyRecord::~DeviceKeyRecord() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
}

DeviceSigner* DeviceKeyRecord::signer() const {
    std::call_once(signer_once_, [&] { signer_ = DeviceSigner::parse(text_); });
    return signer_.get();
}

DeviceKeyHandle make_device_key(std::string key_text) {
    std::shared_ptr<DeviceSigner> signer = DeviceSigner::parse(key_text);
    return std::make_shared<const DeviceKeyRecord>(std::move(key_text), std::move(signer));
}

DeviceKeyHandle make_device_key(std::string key_text, EVP_PKEY* key) {
    auto signer = std::make_shared<DeviceSigner>(PKeyPtr(key));
    return std::make_shared<const DeviceKeyRecord>(std::move(key_text), std::move(signer));
}

vrk::Result<std::string> device_key_sign(const DeviceKeyRecord& record, std::string_view message) {
    log::Span span(kKeysLogTarget, "device_sign_private_key_raw");
    ClearErrorsOnExit clear_errors;
    DeviceSigner* signer = record.signer();
    if (signer == nullptr) return VRKError::EncryptionError;
    return signer->sign(message);
}

void set_device_certificate(std::optional<std::string> value) {
    log::Span span(kCacheTarget, "set_device_certificate");
    DeviceKeyHandle record = record_of(std::move(value));
    Cache& c = cache();
    std::unique_lock guard(c.lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        info("An error ocurred setting the device certificate try_lock failed because the operation would block");
        return;
    }
    c.record.swap(record);
    info("Set device certificate");
    guard.unlock();  // the replaced record goes outside the lock
}

void store_device_certificate(std::optional<std::string> value) { store_device_key(record_of(std::move(value))); }

std::optional<std::string> get_device_certificate() {
    log::Span span(kCacheTarget, "get_device_certificate");
    DeviceKeyHandle record;
    {
        Cache& c = cache();
        std::unique_lock guard(c.lock, std::try_to_lock);
        if (!guard.owns_lock()) return std::nullopt;
        record = c.record;
    }
    if (!record) return std::nullopt;
    return record->text();
}

DeviceKeyHandle get_device_key() {
    Cache& c = cache();
    std::lock_guard guard(c.lock);
    return c.record;
}

void store_device_key(DeviceKeyHandle record) {
    log::Span span(kCacheTarget, "set_device_certificate");
    Cache& c = cache();
    std::unique_lock guard(c.lock);
    c.record.swap(record);
    info("Set device certificate");
    guard.unlock();  // the replaced record goes outside the lock
}

DeviceKeyHandle store_device_key_if_absent(DeviceKeyHandle record) {
    Cache& c = cache();
    {
        std::lock_guard guard(c.lock);
        if (c.record) return c.record;
    }
    log::Span span(kCacheTarget, "set_device_certificate");
    std::unique_lock guard(c.lock);
    if (c.record) return c.record;
    c.record = record;
    info("Set device certificate");
    return record;
}

std::optional<std::string> answer_signature(const std::filesystem::path* folder, const std::string* data_json) {
    DeviceKeyHandle key = get_device_key();
    if (!key) {
        auto read = get_device_priv_key(folder != nullptr ? *folder : commons::utils::get_user_folder());
        if (!read) return std::nullopt;
        // Parsed once here; every later answer signs with the cached record.
        key = store_device_key_if_absent(make_device_key(std::move(read).value()));
    }
    if (data_json == nullptr) return std::nullopt;

    log::Span signing(kResponsesTarget, "create_response_signature");
    auto signature = device_key_sign(*key, *data_json);
    if (!signature) return std::nullopt;
    return std::move(signature).value();
}

}  // namespace vrk::security
