// The eHerkenning token module: the PKCS#11 frame's 22 rows for eHerkenning
// tokens (the aetpkss library). Authentication and non-repudiation
// certificates; no declared input rules; sign_raw digests the data first.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_eherkenning {

inline constexpr std::string_view kMacosPieces[] = {"/Applications", "tokenadmin.app", "Contents", "Frameworks",
                                                    "libaetpkss"};
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Windows", "System32", "aetpkssw"};

inline constexpr frames::Pkcs11Descriptor kEherkenning{
    .name = "eherkenning",
    .target = "vrk_api::modules::mod_eherkenning::eherkenning",
    .macos_pieces = kMacosPieces,
    .macos_label = "Mac path: ",
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = frames::kSha2Algorithms,
    .kinds = frames::kSignerKinds,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_eherkenning
