// The process-wide settings store. Each setting is created on first use with its
// initial value and guarded by its own lock; setters store copies, getters
// answer copies, and no accessor fails.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vrk::commons::utils {

// The agent record of this API instance; ports and process ids as decimal text.
struct AgentInfo {
    std::string username;
    std::string api_ip;
    std::string api_port;
    std::string api_pid;
    std::string sandbox_ip;
    std::string sandbox_port;
    std::string sandbox_pid;

    bool operator==(const AgentInfo&) const = default;
};

// The one record of the device key cache: the key text (the content of
// "device.priv") and what the security code made of it for signing. Immutable
// once made and shared by every thread that signs; the text is wiped when the
// last holder lets it go. The security code makes records and parses the text:
// a record made from the text alone is parsed by the first caller of `parsed`,
// once. This record only keeps the parsed form and never looks inside it.
class DeviceKeyRecord {
public:
    // A record whose key is parsed from `text` on first use.
    explicit DeviceKeyRecord(std::string text);
    // A record whose parsed form is known already (nullptr: the text is no
    // private key).
    DeviceKeyRecord(std::string text, std::shared_ptr<void> parsed);
    ~DeviceKeyRecord();
    DeviceKeyRecord(const DeviceKeyRecord&) = delete;
    DeviceKeyRecord& operator=(const DeviceKeyRecord&) = delete;

    const std::string& text() const { return text_; }

    // The parsed form, of the type `parse(text)` makes (a shared_ptr<T>); the
    // parse runs at most once per record, on the first call when the record
    // was made from its text alone. nullptr when the text is no private key.
    template <class T, class Parse>
    T* parsed(Parse&& parse) const {
        std::call_once(parsed_once_, [&] { parsed_ = std::shared_ptr<T>(parse(text_)); });
        return static_cast<T*>(parsed_.get());
    }

private:
    std::string text_;
    mutable std::once_flag parsed_once_;
    mutable std::shared_ptr<void> parsed_;
};

using DeviceKeyHandle = std::shared_ptr<const DeviceKeyRecord>;

// Device key cache, as text: only ever tried, never waited for. The key text
// is never logged.
void set_device_certificate(std::optional<std::string> value);
std::optional<std::string> get_device_certificate();
// The same as set_device_certificate, but waits for the lock: a key rotation
// must never leave the old key cached.
void store_device_certificate(std::optional<std::string> value);

// Device key cache, as the signer uses it. These wait for the lock, which is
// only ever held to copy or swap one pointer.
// The cached record; nullptr when nothing is cached.
DeviceKeyHandle get_device_key();
// Replaces the cached record (nullptr clears it) and logs "Set device
// certificate" like set_device_certificate. For a key rotation.
void store_device_key(DeviceKeyHandle record);
// Caches `record` unless a record is cached already, and answers the cached
// one. Logs "Set device certificate" when it stored `record`. For the first
// signer after start: a key that a rotation cached meanwhile is kept.
DeviceKeyHandle store_device_key_if_absent(DeviceKeyHandle record);

void set_ds_pub_key(std::string key);
std::string get_ds_pub_key();

void set_dialog_timeout(std::int32_t timeout_i32, std::uint64_t timeout_usize);
std::int32_t get_dialog_timeout_i32();
std::uint64_t get_dialog_timeout_usize();

void set_jwt_enabled(bool enabled);
bool get_jwt_enabled();

void set_response_checksum(bool enabled);
bool get_response_checksum();

void set_ds_central_reg_enabled(bool enabled);
bool get_ds_central_reg_enabled();

void set_jwt_iss(std::optional<std::string> issuer);

void set_agent_info(AgentInfo info);
AgentInfo get_agent_info();

void set_ds_cycle_u64(std::uint64_t seconds);
std::uint64_t get_ds_cycle_u64();

void append_to_loaded_mods(std::string name);

// The fixed card-access address that the proxy store writes as the version of
// "proxy.json"; not the address of the running service (that is AppState::grpc_url).
std::string get_grpc_url();

void set_os(std::string value);

void set_user_folder(std::filesystem::path path);
std::filesystem::path get_user_folder();

void set_ds(std::string value);
std::string get_ds();

void set_version(std::string value);

}  // namespace vrk::commons::utils
