// The Certigna token module: the PKCS#11 frame's 22 rows for Certigna tokens
// (the Idopte middleware). Authentication and non-repudiation certificates; no
// declared input rules; sign_raw signs as sign does.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_certigna {

inline constexpr std::string_view kMacosPieces[] = {"/Library", "SCMiddleware", "libidop11"};
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Program Files", "Smart Card Middleware", "bin",
                                                  "idoPKCS"};

inline constexpr frames::Pkcs11Descriptor kCertigna{
    .name = "certigna",
    .target = "vrk_api::modules::mod_certigna::certigna",
    .is_hashed_by_token = true,
    .macos_pieces = kMacosPieces,
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = frames::kSha2Algorithms,
    .kinds = frames::kSignerKinds,
    .logs_using_reader = true,
    .sign_raw = frames::SignRawRule::as_sign,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_certigna
