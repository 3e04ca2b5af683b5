/*
 * Composes the API server from a fixed table of modules. The table is joined at compile time,
 * api_modules hands out a view of it, with or without test modules and file exchange, and
 * VrkApplication mounts the modules it is given on its router and on the guarded "/v3" scope. The
 * names for /info come from the same table but are sorted by a separate order. Test modules have
 * to be added before the first call that asks for the modules, because the adjusted lists are
 * built once and then kept.
 */
#include "api/app.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "api/ext_storage_api.hpp"
#include "api/security_routes.hpp"
#include "commons/module_names.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "http/jwt_layer.hpp"
#include "http/layered_application.hpp"
#include "ds/ds.hpp"
#include "modules/mod_airbus/airbus.hpp"
#include "modules/mod_beid/beid_routes.hpp"
#include "modules/mod_crelan/crelan.hpp"
#include "modules/mod_emv/emv.hpp"
#include "modules/mod_filex/filex.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_pkcs11/pkcs11_config.hpp"
#include "modules/mod_print/print.hpp"
#include "modules/mod_jcop/jcop.hpp"
#include "modules/mod_luxid/luxid_routes.hpp"
#include "modules/mod_luxtrust/luxtrust.hpp"
#include "modules/mod_readers/readers_routes.hpp"
#include "modules/mod_relo/relo_routes.hpp"
#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"
#include "modules/mod_wacom/wacom.hpp"
#include "security/jwt.hpp"
#include "core/log.hpp"
#include "sys/sys_error.hpp"
#include "api/system_routes.hpp"

namespace vrk::api {

namespace {

// Runs in the bearer-token layer for a presented token. An empty result means the token was
// refused; otherwise only the subject and issuer are passed on to the HTTP layer.
std::optional<http::JwtClaims> validate_bearer(std::string_view token) {
    auto claims = security::validate_and_parse_jwt(token);
    if (!claims) return std::nullopt;
    return http::JwtClaims{claims->sub, claims->iss};
}

// The base class sets up the layers from the options first, so the router exists when the
// constructor body mounts the modules.
class VrkApplication final : public http::LayeredApplication {
public:
    explicit VrkApplication(const AppConfig& config)
        : LayeredApplication({.https = config.https,
                              .jwt_enabled = config.jwt_enabled,
                              .cors = {.https = config.https,
                                       .origin_allowed = &commons::utils::check_cors_origin,
                                       .method_served = {}},
                              .validate = validate_bearer,
                              .jwt_bypass = http::api_jwt_bypass()}) {
        // The guard keeps its own copy of the data handle, so it does not depend on `config` once
        // the constructor has returned.
        auto v3 = router().scope("/v3", [data = config.data](const http::Request& request) {
            return gen_api::has_client_marker(request, data->client_marker);
        });
        for (const gen_api::Module* module : config.modules) gen_api::mount(*module, router(), v3, config.data);
    }
};

// Only a view: the array behind it belongs to the caller of add_test_modules and must outlive
// every use. It stays empty when no test modules are added.
ModuleList test_modules;

// The modules without file exchange (switched off, its paths answer as unknown ones).
ModuleList without_file_exchange(ModuleList all) {
    // Filled from the argument of the first call only; later calls get the same list whatever they
    // pass. Being static, it also keeps the returned view valid.
    static const std::vector<const gen_api::Module*> kept = [all] {
        std::vector<const gen_api::Module*> modules(all.begin(), all.end());
        std::erase(modules, &modules::mod_filex::kModule);
        return modules;
    }();
    return kept;
}

// The module table: names and order. The order is the routes' registration
// order; the PKCS#11 vendors stand where the vendor table's modules are spliced in.
constexpr auto kModules = [] {
    constexpr const gen_api::Module* before_vendors[] = {
        &kSystemModule,
        &configure_ext_storage,
        &kSecurityModule,
        &ds::kModule,
        &modules::mod_readers::kModule,
        &modules::mod_beid::kModule,
        &modules::mod_emv::kModule,
        &modules::mod_crelan::kModule,
        &modules::mod_luxid::kModule,
        &modules::mod_luxtrust::kModule,
        &modules::mod_jcop::kModule,
        &modules::mod_airbus::kModule,
        &modules::mod_relo::kModule,
    };
    constexpr const gen_api::Module* after_vendors[] = {
        &modules::mod_dialogs::dialogs_api::api,
        &modules::mod_pkcs11::kModule,
        &modules::mod_print::kModule,
        &modules::mod_wacom::kModule,
        &modules::mod_filex::kModule,
        // Configured last: the signature-pad module, when present, answers its path first.
        &modules::mod_pkcs11::kYubikeyModule,
    };
    namespace vendors = modules::mod_pkcs11_vendors;
    // The size is the sum of the three parts, so the vendor table must hold exactly kVendorCount
    // modules. More would write past the end and fail to compile, fewer would leave null pointers
    // at the end.
    std::array<const gen_api::Module*, std::size(before_vendors) + vendors::kVendorCount + std::size(after_vendors)>
        all{};
    // `out` now stands behind the 13 modules copied, so the first vendor lands at index 13 and
    // after_vendors starts at 13 + kVendorCount.
    auto out = std::ranges::copy(before_vendors, all.begin()).out;
    for (const gen_api::Module& vendor : vendors::kModules) *out++ = &vendor;
    std::ranges::copy(after_vendors, out);
    return all;
}();

}  // namespace

void add_test_modules(ModuleList modules) { test_modules = modules; }

// The call without file exchange first gets the full list, test modules included, and then takes
// the one module out, so both variants keep the same order.
ModuleList api_modules(bool file_exchange) {
    if (!file_exchange) return without_file_exchange(api_modules(true));
    if (test_modules.empty()) return kModules;
    static const std::vector<const gen_api::Module*> with_tests = [] {
        // Stops one short of the end to leave out the last module, which is put back after the
        // test modules. With two test modules, it moves from index n-1 to n+1.
        std::vector<const gen_api::Module*> all(kModules.begin(), kModules.end() - 1);
        all.insert(all.end(), test_modules.begin(), test_modules.end());
        all.push_back(kModules.back());
        return all;
    }();
    return with_tests;
}

void list_loaded_modules(ModuleList modules) {
    for (const gen_api::Module* module : modules)
        if (!module->name.empty()) commons::utils::append_to_loaded_mods(std::string(module->name));
}

std::vector<std::string> info_module_names(bool file_exchange) {
    log::Span span(sys::kSystemTarget, "active_modules");
    // The order /info has given the names in since its first release; a module
    // added since follows these, in table order.
    namespace m = modules;
    using m::mod_pkcs11_vendors::vendor_module;
    namespace module_names = commons::module_names;
    // Entries are matched by address, so vendor_module must give the very objects the module table
    // points to; any other pointer would leave that vendor ranked as unknown.
    static constexpr const gen_api::Module* kInfoOrder[] = {
        &m::mod_airbus::kModule, vendor_module(module_names::kCamerfirma), &m::mod_print::kModule,
        &m::mod_beid::kModule, &m::mod_emv::kModule, vendor_module(module_names::kCertigna),
        &m::mod_pkcs11::kYubikeyModule, &m::mod_jcop::kModule, &m::mod_readers::kModule,
        &m::mod_pkcs11::kModule, vendor_module(module_names::kCertinomis), vendor_module(module_names::kChambersign),
        &m::mod_dialogs::dialogs_api::api, &m::mod_luxid::kModule, &m::mod_crelan::kModule,
        &m::mod_wacom::kModule, vendor_module(module_names::kEherkenning), &m::mod_relo::kModule,
        &m::mod_luxtrust::kModule, vendor_module(module_names::kSafenet),
    };
    // The position in kInfoOrder, or its length, 20, for a module that is not in it. The readers
    // module gets 8 and the beid module 3, so beid is named first although the table has it later.
    const auto rank = [](const gen_api::Module* module) { return std::ranges::find(kInfoOrder, module) - kInfoOrder; };
    std::vector<const gen_api::Module*> named;
    for (const gen_api::Module* module : api_modules(file_exchange))
        if (!module->name.empty() && std::ranges::find(test_modules, module) == test_modules.end())
            named.push_back(module);
    // Has to be stable: unknown modules all share rank 20, and only a stable sort keeps them in
    // table order.
    std::ranges::stable_sort(named, {}, rank);
    std::vector<std::string> names;
    names.reserve(named.size() + 1);
    for (const gen_api::Module* module : named) names.emplace_back(module->name);
    // Added after the sort, so it comes last, even behind modules that kInfoOrder does not know.
    if (file_exchange) names.emplace_back(modules::mod_filex::kFilexName);
    return names;
}

http::ApplicationFactory app_factory(AppConfig config) {
    // The closure owns the configuration, but its module list is still a view. The lists from
    // api_modules have static storage and so outlive the factory.
    return [config = std::move(config)] { return std::make_unique<VrkApplication>(config); };
}

}  // namespace vrk::api
