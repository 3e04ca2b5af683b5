/*
 * Supplies the names behind ModuleInfoType and the two JSON writers that ModuleInfo needs for its
 * nested info and its type.
 */
#include "commons/models.hpp"

namespace vrk::commons {

std::string_view name(ModuleInfoType t) {
    switch (t) {
        case ModuleInfoType::Token: return "Token";
        case ModuleInfoType::PKCS11: return "PKCS11";
        case ModuleInfoType::File: return "File";
        case ModuleInfoType::Payment: return "Payment";
        case ModuleInfoType::HSM: return "HSM";
        case ModuleInfoType::Vault: return "Vault";
        case ModuleInfoType::Wallet: return "Wallet";
    }
    // Reached only by a value outside the enumerators, such as static_cast<ModuleInfoType>(7).
    return "Token";
}

void write_json(json::Writer& w, const RenderedJson& v) { w.raw(v.text); }

void write_json(json::Writer& w, ModuleInfoType t) { w.value(name(t)); }

}  // namespace vrk::commons
