// vrk-api's route rows as the built tree has them, printed two ways:
//
//   route_rows()   every row of every module in registration order: method,
//                  path, span name, the error an escaping exception answers,
//                  the client-marker rule and the body kind, under a line per
//                  module (name, log target, mount; a PKCS#11 vendor's line
//                  also its descriptor's answers, vendor_answers below).
//                  tests/unit/api/route_rows.txt holds this text and
//                  RouteRows.EveryRowAsCheckedIn compares.
//   guide_rows()   one line per module in the form of the route list of
//                  docs/api.md ("Every route of vrk-api"), its routes in
//                  registration order, labelled with the module's name (its
//                  log target when it has none).
//
// scripts/routes prints both (program vrk-route-rows); after a module is added
// or a route changed, its output is what goes into route_rows.txt and the guide.
#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/pkcs11_frame.hpp"
#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"

namespace vrk::test {

namespace route_rows_detail {

using modules::frames::CertificateKind;
using modules::frames::SignRawRule;

inline std::string_view kind_name(CertificateKind kind) {
    switch (kind) {
    case CertificateKind::authentication: return "authentication";
    case CertificateKind::non_repudiation: return "non_repudiation";
    case CertificateKind::root: return "root";
    case CertificateKind::intermediate: return "intermediate";
    }
    return "?";
}

inline std::string_view sign_raw_name(SignRawRule rule) {
    switch (rule) {
    case SignRawRule::digest_first: return "digest_first";
    case SignRawRule::as_sign: return "as_sign";
    }
    return "?";
}

template <class Item, class Name>
void list(std::ostream& out, std::span<const Item> items, Name name) {
    const char* separator = "";
    for (const Item& item : items) {
        out << separator << name(item);
        separator = ",";
    }
    if (items.empty()) out << "-";
}

// The answers where PKCS#11 vendors differ, as the vendor's descriptor gives
// them: " isHashedByToken=... algorithms=... kinds=... validates=... sign_raw=...".
// A module that is no vendor of the vendor table prints nothing.
inline void vendor_answers(std::ostream& out, const gen_api::Module* module) {
    namespace vendors = modules::mod_pkcs11_vendors;
    for (std::size_t i = 0; i < vendors::kVendorCount; ++i) {
        if (&vendors::kModules[i] != module) continue;
        const modules::frames::Pkcs11Descriptor& vendor = vendors::kVendors[i];
        out << " isHashedByToken=" << (vendor.is_hashed_by_token ? "true" : "false") << " algorithms=";
        list(out, vendor.algorithms, [](std::string_view name) { return name; });
        out << " kinds=";
        list(out, vendor.kinds, kind_name);
        out << " validates=" << (vendor.validates ? "true" : "false")
            << " sign_raw=" << sign_raw_name(vendor.sign_raw);
    }
}

}  // namespace route_rows_detail

inline std::string route_rows() {
    std::ostringstream out;
    for (const auto* module : api::api_modules(true)) {
        const bool v3 = module->mount == gen_api::Mount::v3;
        out << "module " << (module->name.empty() ? "-" : module->name) << " " << module->target << " "
            << (v3 ? "v3" : "root");
        route_rows_detail::vendor_answers(out, module);
        out << "\n";
        for (const auto& route : module->routes) {
            out << "  " << route.method << " " << (v3 ? "/v3" : "") << route.pattern << " " << route.name << " "
                << name(route.on_exception) << (route.marker_required ? " marker" : "")
                << (route.body == http::Body::streamed ? " streamed" : "") << "\n";
        }
    }
    return out.str();
}

inline std::string guide_rows() {
    std::ostringstream out;
    for (const auto* module : api::api_modules(true)) {
        const bool v3 = module->mount == gen_api::Mount::v3;
        out << "- **" << (module->name.empty() ? module->target : module->name) << (v3 ? "" : " (at the root)")
            << "**:";
        const char* separator = " ";
        for (const auto& route : module->routes) {
            out << separator << "`" << route.method << " " << (v3 ? "/v3" : "") << route.pattern << "`";
            separator = " · ";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace vrk::test
