/*
 * Checks for and reads the device key files under one process-wide reader/writer lock. Entry
 * points take the lock shared, then call helpers that take none, so a check and the read after it
 * see the same store even when a rotation is waiting.
 */
#include "security/device_key_files.hpp"

#include <openssl/crypto.h>

#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/ossl.hpp"

namespace vrk::security {

namespace fs = std::filesystem;

std::shared_mutex& key_files_lock() {
    static std::shared_mutex lock;
    return lock;
}

bool has_device_certs_unlocked(const fs::path& folder) {
    std::error_code ec;
    // With the error_code overload a failed status query yields false instead of throwing, so a
    // folder that cannot be searched counts as having no keys.
    const bool priv = fs::exists(cert_device_path(folder, kDevicePrivFile), ec);
    const bool pub = fs::exists(cert_device_path(folder, kDevicePubFile), ec);
    return priv && pub;
}

std::filesystem::path cert_device_path(const std::filesystem::path& folder,
                                       std::string_view file_name) {
    return folder / std::filesystem::path(file_name);
}

bool has_device_certs(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "has_device_certs");
    std::shared_lock lock(key_files_lock());
    return has_device_certs_unlocked(folder);
}

vrk::Result<std::string> read_device_key_file(const std::filesystem::path& path) {
    std::optional<std::string> text = ossl::read_key_file(path);
    if (!text) return VRKError::ConfigurationError;
    if (!unicode::is_valid_utf8(*text)) {
        // The rejected text may be private key material, and std::string frees its buffer without
        // wiping it.
        OPENSSL_cleanse(text->data(), text->size());
        return VRKError::ConfigurationError;
    }
    return std::move(*text);
}

vrk::Result<std::string> get_device_priv_key(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "get_device_priv_key");
    std::shared_lock lock(key_files_lock());
    // The unlocked form is needed here: locking a shared_mutex twice on one thread is undefined
    // and can deadlock behind a waiting rotation.
    if (!has_device_certs_unlocked(folder)) return VRKError::KeystoreMissingError;
    return read_device_key_file(cert_device_path(folder, kDevicePrivFile));
}

}  // namespace vrk::security
