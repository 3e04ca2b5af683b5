// The Certinomis token module: the PKCS#11 frame's 22 rows for Certinomis
// tokens (the eToken library). All four certificate kinds; no declared input
// rules; sign_raw signs as sign does.
#pragma once

#include <string_view>

#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_certinomis {

inline constexpr std::string_view kMacosPieces[] = {"/usr", "local", "lib", "libeTPkcs11"};
inline constexpr std::string_view kWinPieces[] = {"C:\\", "Windows", "System32", "eToken"};

inline constexpr frames::Pkcs11Descriptor kCertinomis{
    .name = "certinomis",
    .target = "vrk_api::modules::mod_certinomis::certinomis",
    .is_hashed_by_token = true,
    .macos_pieces = kMacosPieces,
    .win_pieces = kWinPieces,
    .linux_span = true,
    .algorithms = frames::kSha2Algorithms,
    .kinds = frames::kAllKinds,
    .sign_raw = frames::SignRawRule::as_sign,
};

// Its 22 rows, made in its own source file.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_certinomis
