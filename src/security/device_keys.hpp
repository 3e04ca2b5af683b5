// The device key files of a key folder and the operations that use the device
// private key: reading its text, signing with a key text, and decrypting the
// secrets that pages encrypt for the device public key.
//
// Key text: the standard base64 (canonical "=" padding, one line, nothing
// else) of the DER private key, PKCS#1 RSAPrivateKey or PKCS#8 PrivateKeyInfo.
// Key text and decrypted values are never logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"

namespace vrk::security {

// Log target of the key operations.
inline constexpr std::string_view kKeysLogTarget = "vrk_api::security::sec";

inline constexpr std::string_view kDevicePrivFile = "device.priv";
inline constexpr std::string_view kDevicePubFile = "device.pub";

// The decrypted secret of a page; its buffer is wiped when it goes.
using SecretText = vrk::core::SecretString;

// `folder` joined with `file_name`.
std::filesystem::path cert_device_path(const std::filesystem::path& folder,
                                       std::string_view file_name);

// Whether both "device.priv" and "device.pub" exist in `folder`.
bool has_device_certs(const std::filesystem::path& folder);

// The whole content of a key file as text, unchanged. A file that cannot be
// opened or read, that is no regular file, or whose content is not UTF-8:
// ConfigurationError.
vrk::Result<std::string> read_device_key_file(const std::filesystem::path& path);

// The text of "device.priv" in `folder`, unchanged (not trimmed), read afresh
// on every call. KeystoreMissingError when "device.priv" or "device.pub" is
// missing; ConfigurationError as `read_device_key_file`.
vrk::Result<std::string> get_device_priv_key(const std::filesystem::path& folder);

// Signs `message` with SHA-256 under the default scheme of the key given as
// key text (RSASSA-PKCS1-v1_5 for an RSA key) and answers the signature in
// standard base64. A key text that is not canonical base64 of a DER private
// key, or a failing signing step: EncryptionError.
vrk::Result<std::string> device_sign_private_key_raw(std::string_view message,
                                                     std::string_view key_text);

// Decrypts the standard base64 of an RSAES-PKCS1-v1_5 ciphertext made for the
// device public key with the private key of `folder`, and answers the UTF-8
// plaintext without its leading and trailing NUL characters.
// The private key cannot be read: KeystoreMissingError. Ciphertext not
// canonical base64, a key text that does not load as an RSA private key, a
// failed decryption (no implicit rejection), or a plaintext that is not
// UTF-8: DecryptionError.
vrk::Result<SecretText> device_priv_key_decrypt(std::string_view encrypted_b64,
                                                const std::filesystem::path& folder);

}  // namespace vrk::security
