// The SafeNet token module: the PKCS#11 frame's 22 rows for SafeNet tokens
// (the eToken library). Declared input rules on; all four certificate kinds.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_safenet {

inline constexpr std::string_view kMacosPieces[] = {"/usr", "local", "lib", "libeToken"};
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Windows", "System32", "eTPKCS11"};

inline constexpr frames::Pkcs11Descriptor kSafenet{
    .name = "safenet",
    .target = "vrk_api::modules::mod_safenet::safenet",
    .macos_pieces = kMacosPieces,
    .macos_label = "Mac path: ",
    .win_pieces = kWinPieces,
    .algorithms = frames::kSha2Algorithms,
    .kinds = frames::kAllKinds,
    .declared_rules = true,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_safenet
