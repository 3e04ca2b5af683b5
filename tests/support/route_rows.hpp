// vrk-api's route rows as the built tree has them, printed two ways:
//
//   route_rows()   every row of every module in registration order: method,
//                  path, span name, the error an escaping exception answers,
//                  the client-marker rule and the body kind, under a line per
//                  module (name, log target, mount). tests/unit/api/route_rows.txt
//                  holds this text and RouteRows.EveryRowAsCheckedIn compares.
//   guide_rows()   one line per module in the form of the route list of
//                  docs/api.md ("Every route of vrk-api"), its routes in
//                  registration order, labelled with the module's name (its
//                  log target when it has none).
//
// scripts/routes prints both (program vrk-route-rows); after a module is added
// or a route changed, its output is what goes into route_rows.txt and the guide.
#pragma once

#include <sstream>
#include <string>

#include "api/app.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/route.hpp"

namespace vrk::test {

inline std::string route_rows() {
    std::ostringstream out;
    for (const auto* module : api::api_modules(true)) {
        const bool v3 = module->mount == gen_api::Mount::v3;
        out << "module " << (module->name.empty() ? "-" : module->name) << " " << module->target << " "
            << (v3 ? "v3" : "root") << "\n";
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
