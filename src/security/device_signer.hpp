// The device private key as this process signs with it: one record per key
// text, the one cache of the current record, and the signing of answers.
//
// The cache holds the record of "device.priv" that answers are signed with.
// The first signer after start reads the file and caches its record; a key
// rotation replaces the record while it holds the key files' lock, so the
// cached key always belongs to the files on disk. Readers and writers of the
// cache only ever copy or swap one pointer under its lock. Key texts are
// never logged.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::security {

// The parsed key of a record and its signing copies (see device_signer.cpp).
class DeviceSigner;

// One device key: the key text (the content of "device.priv") and its signer.
// Immutable once made and shared by every thread that signs; the text is
// wiped when the last holder lets it go.
class DeviceKeyRecord {
public:
    // A record whose key is parsed from `text` on first use.
    explicit DeviceKeyRecord(std::string text);
    // A record whose signer is made already (nullptr: the text is no private
    // key).
    DeviceKeyRecord(std::string text, std::shared_ptr<DeviceSigner> signer);
    ~DeviceKeyRecord();
    DeviceKeyRecord(const DeviceKeyRecord&) = delete;
    DeviceKeyRecord& operator=(const DeviceKeyRecord&) = delete;

    const std::string& text() const { return text_; }

    // The signer, parsed at most once per record, on the first call when the
    // record was made from its text alone. nullptr when the text is no private
    // key.
    DeviceSigner* signer() const;

private:
    std::string text_;
    mutable std::once_flag signer_once_;
    mutable std::shared_ptr<DeviceSigner> signer_;
};

using DeviceKeyHandle = std::shared_ptr<const DeviceKeyRecord>;

// A device key record of `key_text` with its private key parsed now (a record
// without a signer when the text is not canonical base64 of a DER private key,
// PKCS#1 or PKCS#8). Never fails.
DeviceKeyHandle make_device_key(std::string key_text);
// The same for a key parsed already; the record takes `key` over.
DeviceKeyHandle make_device_key(std::string key_text, EVP_PKEY* key);

// Signs `message` like `device_sign_private_key_raw` with the key of `record`.
// Every thread may sign with one record at the same time: the parsed key is
// never changed. A text that is no private key, or a failing signing step:
// EncryptionError.
vrk::Result<std::string> device_key_sign(const DeviceKeyRecord& record, std::string_view message);

// ---- the cache ----------------------------------------------------------------

// The cached key, as text: only ever tried, never waited for. A set that
// finds the cache busy logs so and leaves it as it is.
void set_device_certificate(std::optional<std::string> value);
std::optional<std::string> get_device_certificate();
// The same as set_device_certificate, but waits for the lock: a key rotation
// must never leave the old key cached.
void store_device_certificate(std::optional<std::string> value);

// The cached record; nullptr when nothing is cached.
DeviceKeyHandle get_device_key();
// Replaces the cached record (nullptr clears it) and logs "Set device
// certificate" like set_device_certificate. For a key rotation.
void store_device_key(DeviceKeyHandle record);
// Caches `record` unless a record is cached already, and answers the cached
// one. Logs "Set device certificate" when it stored `record`. For the first
// signer after start: a key that a rotation cached meanwhile is kept.
DeviceKeyHandle store_device_key_if_absent(DeviceKeyHandle record);

// ---- signing answers ------------------------------------------------------------

// The signature of an answer's data text: the base64 of its SHA-256
// RSASSA-PKCS1-v1_5 signature under the cached device key. When nothing is
// cached, "device.priv" of `folder` (nullptr: the user folder of the settings
// store) is read and its record cached first (a key that a rotation cached
// meanwhile wins). With no data, the key is made ready and nothing is signed.
// Nothing when the key cannot be read or signing fails.
std::optional<std::string> answer_signature(const std::filesystem::path* folder, const std::string* data_json);

}  // namespace vrk::security
