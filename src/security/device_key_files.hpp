// The device key files of a key folder as the store keeps them: their names,
// the one process-wide lock over them, and the reads that need no store
// operation (device_keys.hpp describes the store; a rotation, there, holds
// the lock exclusively while it renames the new files into place and replaces
// the cached key). Key texts are never logged.
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"
#include "security/keys_target.hpp"

namespace vrk::security {

inline constexpr std::string_view kDevicePrivFile = "device.priv";
inline constexpr std::string_view kDevicePubFile = "device.pub";
inline constexpr std::string_view kDevicePrivDerFile = "device_der.priv";
inline constexpr std::string_view kDevicePubDerFile = "device_der.pub";
inline constexpr std::string_view kDeviceX509File = "device_x509_der.pub";

// Readers of the key files hold it shared; a rotation holds it exclusively
// while it renames the new files into place and replaces the cached key.
std::shared_mutex& key_files_lock();

// `folder` joined with `file_name`.
std::filesystem::path cert_device_path(const std::filesystem::path& folder,
                                       std::string_view file_name);

// Whether both "device.priv" and "device.pub" exist in `folder`; the second
// form for a caller that holds key_files_lock() already.
bool has_device_certs(const std::filesystem::path& folder);
bool has_device_certs_unlocked(const std::filesystem::path& folder);

// The whole content of a key file as text, unchanged. A file that cannot be
// opened or read, that is no regular file, or whose content is not UTF-8:
// ConfigurationError. Takes no lock.
vrk::Result<std::string> read_device_key_file(const std::filesystem::path& path);

// The text of "device.priv" in `folder`, unchanged (not trimmed), read afresh
// on every call; creates nothing. KeystoreMissingError when "device.priv" or
// "device.pub" is missing; ConfigurationError as `read_device_key_file`.
vrk::Result<std::string> get_device_priv_key(const std::filesystem::path& folder);

}  // namespace vrk::security
