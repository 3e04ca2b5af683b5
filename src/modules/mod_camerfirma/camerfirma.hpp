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
inline constexpr std::string_view kAlgorithms[] = {"sha256", "sha384", "sha512"};
inline constexpr frames::CertificateKind kKinds[] = {frames::CertificateKind::authentication,
                                                     frames::CertificateKind::non_repudiation};

inline constexpr frames::Pkcs11Descriptor kCamerfirma{
    .name = "camerfirma",
    .target = "vrk_api::modules::mod_camerfirma::camerfirma",
    .is_hashed_by_token = false,
    .macos_pieces = kMacosPieces,
    .macos_label = "MacOS path: ",
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = kAlgorithms,
    .kinds = kKinds,
    .declared_rules = false,
    .logs_using_reader = true,
    .sign_raw = frames::SignRawRule::digest_first,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_camerfirma
