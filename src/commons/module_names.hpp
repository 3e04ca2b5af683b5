// The names of the modules that more than one place names, each defined once:
// the modules' descriptors take their names from here, and so do the ATR
// catalogue's module column (modules/mod_atr, a library below the modules'
// own), the module table's lookups and the external storage's Belgian eID
// check. A name is the module's route segment, "/modules/<name>/...", and,
// but for the Luxembourg eID, the name /info and the usage counters give it.
#pragma once

#include <string_view>

namespace vrk::commons::module_names {

// Card modules.
inline constexpr std::string_view kBeid = "beid";
inline constexpr std::string_view kEmv = "emv";
inline constexpr std::string_view kAirbus = "airbus";
inline constexpr std::string_view kLuxtrust = "luxtrust";
// The Luxembourg eID module's route segment (the module itself is "luxid").
inline constexpr std::string_view kLuxeid = "luxeid";

// The PKCS#11 vendors (modules/mod_pkcs11_vendors).
inline constexpr std::string_view kSafenet = "safenet";
inline constexpr std::string_view kCamerfirma = "camerfirma";
inline constexpr std::string_view kCertigna = "certigna";
inline constexpr std::string_view kCertinomis = "certinomis";
inline constexpr std::string_view kChambersign = "chambersign";
inline constexpr std::string_view kEherkenning = "eherkenning";

// The YubiKey stub (modules/mod_pkcs11).
inline constexpr std::string_view kYubikey = "yubikey";

}  // namespace vrk::commons::module_names
