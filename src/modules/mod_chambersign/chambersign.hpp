// The ChamberSign token module: the PKCS#11 frame's 22 rows for ChamberSign
// tokens (the Idopte middleware). Authentication and non-repudiation
// certificates; one algorithm, "sha256" (any other non-blank name still
// signs); no signature validation; no declared input rules; sign_raw signs as
// sign does.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_chambersign {

inline constexpr std::string_view kMacosPieces[] = {"/Library", "SCMiddleware", "libidop11"};
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Program Files", "Idopte", "Smart Card Middleware", "bin",
                                                  "idoPKCS"};
inline constexpr std::string_view kAlgorithms[] = {"sha256"};

inline constexpr frames::Pkcs11Descriptor kChambersign{
    .name = "chambersign",
    .target = "vrk_api::modules::mod_chambersign::chambersign",
    .is_hashed_by_token = true,
    .macos_pieces = kMacosPieces,
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = kAlgorithms,
    .kinds = frames::kSignerKinds,
    .sign_raw = frames::SignRawRule::as_sign,
    .validates = false,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_chambersign
