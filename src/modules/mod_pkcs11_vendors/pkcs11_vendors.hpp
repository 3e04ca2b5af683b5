// The PKCS#11 vendor token modules: one descriptor each, on the PKCS#11 frame
// (modules/frames/pkcs11_frame.hpp documents every field). The module list in
// api/app.cpp takes each vendor's module by its name, where it belongs.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "commons/module_names.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"

namespace vrk::modules::mod_pkcs11_vendors {

namespace names = commons::module_names;

// ChamberSign's one algorithm; any other non-blank name still signs.
inline constexpr std::string_view kSha256Only[] = {"sha256"};

inline constexpr frames::Pkcs11Descriptor kVendors[] = {
    // The eToken library.
    {
        .name = names::kSafenet,
        .target = "vrk_api::modules::mod_safenet::safenet",
        .macos_pieces = {"/usr", "local", "lib", "libeToken"},
        .macos_label = "Mac path: ",
        .win_pieces = {"C:\\", "Windows", "System32", "eTPKCS11"},
        .algorithms = frames::kSha2Algorithms,
        .kinds = frames::kAllKinds,
        .declared_rules = true,
    },
    // The bit4id library. It lives under the Windows folder: a "C:\System32"
    // folder can be made by any user, and a library planted there would load in
    // every user's API.
    {
        .name = names::kCamerfirma,
        .target = "vrk_api::modules::mod_camerfirma::camerfirma",
        .macos_pieces = {"/Library", "bit4id", "pkcs11", "libbit4xpki"},
        .win_pieces = {"C:\\", "Windows", "System32", "bit4xpki"},
        .linux_span = true,
        .algorithms = frames::kSha2Algorithms,
        .kinds = frames::kSignerKinds,
        .logs_using_reader = true,
    },
    // The Idopte middleware.
    {
        .name = names::kCertigna,
        .target = "vrk_api::modules::mod_certigna::certigna",
        .is_hashed_by_token = true,
        .macos_pieces = {"/Library", "SCMiddleware", "libidop11"},
        .win_pieces = {"C:\\", "Program Files", "Smart Card Middleware", "bin", "idoPKCS"},
        .linux_span = true,
        .algorithms = frames::kSha2Algorithms,
        .kinds = frames::kSignerKinds,
        .logs_using_reader = true,
        .sign_raw = frames::SignRawRule::as_sign,
    },
    // The eToken library.
    {
        .name = names::kCertinomis,
        .target = "vrk_api::modules::mod_certinomis::certinomis",
        .is_hashed_by_token = true,
        .macos_pieces = {"/usr", "local", "lib", "libeTPkcs11"},
        .win_pieces = {"C:\\", "Windows", "System32", "eToken"},
        .linux_span = true,
        .algorithms = frames::kSha2Algorithms,
        .kinds = frames::kAllKinds,
        .sign_raw = frames::SignRawRule::as_sign,
    },
    // The Idopte middleware.
    {
        .name = names::kChambersign,
        .target = "vrk_api::modules::mod_chambersign::chambersign",
        .is_hashed_by_token = true,
        .macos_pieces = {"/Library", "SCMiddleware", "libidop11"},
        .win_pieces = {"C:\\", "Program Files", "Idopte", "Smart Card Middleware", "bin", "idoPKCS"},
        .linux_span = true,
        .algorithms = kSha256Only,
        .kinds = frames::kSignerKinds,
        .sign_raw = frames::SignRawRule::as_sign,
        .validates = false,
    },
    // The aetpkss library.
    {
        .name = names::kEherkenning,
        .target = "vrk_api::modules::mod_eherkenning::eherkenning",
        .macos_pieces = {"/Applications", "tokenadmin.app", "Contents", "Frameworks", "libaetpkss"},
        .macos_label = "Mac path: ",
        .win_pieces = {"C:\\", "Windows", "System32", "aetpkssw"},
        .linux_span = true,
        .algorithms = frames::kSha2Algorithms,
        .kinds = frames::kSignerKinds,
    },
};
inline constexpr std::size_t kVendorCount = std::size(kVendors);

// The vendors' modules, in the table's order (pkcs11_vendors.cpp).
extern const std::array<gen_api::Module, kVendorCount> kModules;

namespace detail {
constexpr std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < kVendorCount; ++i)
        if (kVendors[i].name == name) return i;
    throw "no PKCS#11 vendor of that name";  // at compile time: not a constant
}
}  // namespace detail

// A vendor's descriptor and its module, by name.
constexpr const frames::Pkcs11Descriptor& vendor(std::string_view name) { return kVendors[detail::index_of(name)]; }
constexpr const gen_api::Module* vendor_module(std::string_view name) { return &kModules[detail::index_of(name)]; }

}  // namespace vrk::modules::mod_pkcs11_vendors
