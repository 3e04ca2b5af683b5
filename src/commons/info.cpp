/*
 * Builds the parts of an information answer shared by the servers and writes their enums as JSON
 * strings. A server passes the result of info_service_of inside InfoApiFacts to info_api_of, which
 * adds the fixed values and reads the CORS origins and the JWT switch at that moment.
 */
#include "commons/info.hpp"

#include <utility>

#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"

namespace vrk::commons {

// The spellings here and in the switch below must match the kDsDeviceTypeNames and
// kExtStorageModeNames tables in the header.
void write_json(json::Writer& w, DsDeviceType type) { w.value(type == DsDeviceType::PROXY ? "PROXY" : "DEVICE"); }

void write_json(json::Writer& w, ExtStorageMode mode) {
    switch (mode) {
        case ExtStorageMode::NONE: w.value("NONE"); return;
        case ExtStorageMode::FS: w.value("FS"); return;
        case ExtStorageMode::VAULT: w.value("VAULT"); return;
    }
}

void write_json(json::Writer& w, ExtStorageFormat format) { w.value(format == ExtStorageFormat::XML ? "XML" : "JSON"); }

InfoService info_service_of(DsDeviceType device_type, const std::optional<DsSettings>& ds) {
    InfoService service;
    service.device_type = device_type;
    // Without settings both members stay absent, which differs from a registry flag of false.
    if (ds) {
        service.distribution_service_url = ds->api_url;
        service.ds_registry_activated = ds->central_registry;
    }
    return service;
}

InfoApi info_api_of(InfoApiFacts facts) {
    InfoApi api;
    api.api_dns = std::move(facts.dns);
    api.service = std::move(facts.service);
    api.activated = true;
    api.status = "ACTIVATED";
    api.environment = std::move(facts.environment);
    api.uid = std::move(facts.uid);
    api.modules = std::move(facts.modules);
    api.cors = utils::cors_to_vec();
    // Copies the characters, since `facts.version` is only a view.
    api.version = std::string(facts.version);
    api.log_level = "INFO";
    api.jwt_enabled = utils::get_jwt_enabled();
    api.optional_consent = facts.optional_consent;
    return api;
}

}  // namespace vrk::commons
