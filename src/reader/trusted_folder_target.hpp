// The log target of the lines about the folders of --pkcs11.trusted-folder
// (trusted, refused, missing at start-up, moved or replaced) and of the one
// that says no library loads while LD_LIBRARY_PATH names an untrusted folder.
// It lies under the "vrk_api" root, so the default filter shows them: an
// operator learns there that a folder is trusted for nothing.
#pragma once

#include <string_view>

namespace vrk::reader_lib {

inline constexpr std::string_view kTrustedFolderTarget = "vrk_api::reader::trusted_folders";

}  // namespace vrk::reader_lib
