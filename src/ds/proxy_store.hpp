// The proxy credentials kept in "proxy.json" in the user folder.
//
// The file is one line, no line break: the base64 text of the compact JSON
// {"username":…,"password":…,"version":…}. "password" holds the password
// protected under this user folder's own key ("proxy.key", 32 random bytes,
// owner-only, made at the first store and never rotated): AES-256-GCM, the
// value being the base64 text of the 12-byte nonce, the ciphertext and the
// 16-byte tag. A "proxy.json" copied from another folder, or holding a clear
// password, does not unprotect. Both files are written whole by rename and
// owner-only. Nothing here logs a user name or a password.
//
// These calls block on the disk; coroutines run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "ds/ds_records.hpp"

namespace vrk::ds {

inline constexpr std::string_view kProxyStoreTarget = "vrk_api::ds::proxy_store";
inline constexpr std::string_view kProxyFileName = "proxy.json";
inline constexpr std::string_view kProxyKeyFileName = "proxy.key";

// Stores `user` (with the clear password) in `folder`/"proxy.json". INFO
// "Successfully stored proxy credentials"; on failure WARN "Could not store
// proxy credentials {}" and the error is answered.
std::error_code save_proxy_credentials(const std::filesystem::path& folder, const DsProxyUser& user);

// The stored credentials with the clear password; none when nothing usable is
// stored; an error when the file exists but cannot be opened. Outcomes:
//   no file                                  none
//   cannot be opened                         the error
//   cannot be read                           none, the file stays
//   not base64, or not UTF-8                 none, the file is deleted
//   not a readable record                    none, the file stays
//   a password that does not unprotect       none, the file is deleted
std::optional<DsProxyUser> get_proxy_credentials(const std::filesystem::path& folder, std::error_code& error);

// Deletes "proxy.json"; failures (a missing file included) are ignored.
void remove_proxy_credentials(const std::filesystem::path& folder);

// The protected form of a password under the folder's key (made when
// missing); none when no key can be had.
std::optional<std::string> protect_password(const std::filesystem::path& folder, std::string_view clear);

// The clear password; none when the text is not the protected form made with
// this folder's key.
std::optional<std::string> unprotect_password(const std::filesystem::path& folder, std::string_view text);

}  // namespace vrk::ds
