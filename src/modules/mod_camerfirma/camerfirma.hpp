// The Camerfirma token module: the PKCS#11 frame's 22 rows for Camerfirma
// tokens (the bit4id library). Authentication and non-repudiation
// certificates; no declared input rules.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_camerfirma {

inline constexpr std::string_view kMacosPieces[] = {"/Library", "bit4id", "pkcs11", "libbit4xpki"};
// The library lives under the Windows folder: a "C:\System32" folder can be
// made by any user, and a library planted there would load in every user's API.
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Windows", "System32", "bit4xpki"};

inline constexpr frames::Pkcs11Descriptor kCamerfirma{
    .name = "camerfirma",
    .target = "vrk_api::modules::mod_camerfirma::camerfirma",
    .macos_pieces = kMacosPieces,
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = frames::kSha2Algorithms,
    .kinds = frames::kSignerKinds,
    .logs_using_reader = true,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_camerfirma
