#include "ds/ds_records.hpp"

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ds/strict_json.hpp"
#include "ds/sync_request.hpp"
#include "security/machine_id.hpp"

namespace vrk::ds {

namespace {

using Json = nlohmann::json;

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class V>
V value_of(const Json& value, std::string_view key) {
    if constexpr (std::is_same_v<V, std::string>) {
        if (!value.is_string()) throw Refused("\"" + std::string(key) + "\" is not a text");
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
        if (!value.is_boolean()) throw Refused("\"" + std::string(key) + "\" is not a boolean");
        return value.get<bool>();
    } else {
        static_assert(std::is_same_v<V, std::uint64_t>, "a DS record field is a text, boolean or u64");
        if (!value.is_number_unsigned()) throw Refused("\"" + std::string(key) + "\" is not an unsigned integer");
        return value.get<std::uint64_t>();
    }
}

// A flat record from an object by its field table.
template <record::Tabled T>
T record_of(const Json& object, std::string_view what) {
    if (!object.is_object()) throw Refused(std::string(what) + " is not an object");
    T read{};
    record::for_each_field<T>([&](const auto& entry) {
        using Member = std::remove_cvref_t<decltype(read.*entry.member)>;
        using V = record::value_type_t<Member>;
        const std::string key(entry.key);
        const auto found = object.find(key);
        const bool absent = found == object.end() || found->is_null();
        if (absent) {
            if constexpr (!record::is_optional_v<Member>) throw Refused("missing member \"" + key + "\"");
            return;
        }
        read.*entry.member = value_of<V>(*found, key);
    });
    return read;
}

template <class T, class F>
Result<T, std::string> read_with(std::string_view text, F&& make) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return parsed.error();
    try {
        return make(*parsed);
    } catch (const Refused& e) {
        return std::string(e.what());
    } catch (const Json::exception& e) {
        return "not a record: error " + std::to_string(e.id);
    }
}

template <class Data, class F>
Result<DsResponse<Data>, std::string> read_envelope(std::string_view text, F&& data_of) {
    return read_with<DsResponse<Data>>(text, [&](const Json& document) {
        if (!document.is_object()) throw Refused("the answer is not an object");
        DsResponse<Data> response;
        if (const auto s = document.find("success"); s != document.end() && !s->is_null())
            response.success = value_of<bool>(*s, "success");
        if (const auto d = document.find("data"); d != document.end() && !d->is_null())
            response.data = data_of(*d);
        return response;
    });
}

void add_text(std::string& line, std::string_view key, const std::string& value, bool first = false) {
    if (!first) line += ", ";
    line += key;
    line += ": ";
    json::append_string(line, value);
}

}  // namespace

DsRegistrationRequest new_registration_request(std::string certificate) {
    DsRegistrationRequest request;
    request.id = security::get_vrk_machine_id();
    request.certificate = std::move(certificate);
    request.status = "ACTIVE";
    request.device_type = "DEVICE";
    request.vrk_version = std::string(kVrkVersion);
    return request;
}

Result<DsResponse<std::string>, std::string> read_ds_text_response(std::string_view text) {
    return read_envelope<std::string>(text, [](const Json& data) { return value_of<std::string>(data, "data"); });
}

Result<DsResponse<DsStatus>, std::string> read_ds_status_response(std::string_view text) {
    return read_envelope<DsStatus>(text, [](const Json& data) { return record_of<DsStatus>(data, "\"data\""); });
}

Result<DsJwsResponse, std::string> read_ds_jws_response(std::string_view text) {
    return read_with<DsJwsResponse>(text, [](const Json& d) { return record_of<DsJwsResponse>(d, "the answer"); });
}

Result<DsLogsStatus, std::string> read_ds_logs_status(std::string_view text) {
    return read_with<DsLogsStatus>(text, [](const Json& d) { return record_of<DsLogsStatus>(d, "the answer"); });
}

Result<DsProxyUser, std::string> read_ds_proxy_user(std::string_view text) {
    return read_with<DsProxyUser>(text, [](const Json& d) { return record_of<DsProxyUser>(d, "the record"); });
}

Result<SSLDigest, std::string> read_ssl_digest(std::string_view text) {
    return read_with<SSLDigest>(text, [](const Json& d) { return record_of<SSLDigest>(d, "the record"); });
}

namespace {

std::optional<std::string> optional_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return value_of<std::string>(*found, key);
}

bool required_flag(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) throw Refused("missing member \"" + std::string(key) + "\"");
    return value_of<bool>(*found, key);
}

ContextConfigResponse context_config_response_of(const Json& d) {
    if (!d.is_object()) throw Refused("the context configuration is not an object");
    ContextConfigResponse r;
    r.id = optional_text(d, "id");
    r.req_type = optional_text(d, "type");
    r.digest = optional_text(d, "digest");
    r.version_id = optional_text(d, "versionId");
    r.created_on = optional_text(d, "createdOn");
    r.update_on = optional_text(d, "updatedOn");
    if (const auto c = d.find("config"); c != d.end() && !c->is_null()) {
        if (!c->is_object()) throw Refused("\"config\" is not an object");
        ContextConfig config;
        const auto cors = c->find("cors");
        if (cors == c->end() || !cors->is_array()) throw Refused("\"cors\" is missing or not an array");
        for (const Json& origin : *cors) config.cors.push_back(value_of<std::string>(origin, "cors"));
        config.wildcards_allowed = required_flag(*c, "wildcardsAllowed");
        r.config = std::move(config);
    }
    return r;
}

VersionResponse version_response_of(const Json& d) {
    if (!d.is_object()) throw Refused("\"latestVersion\" is not an object");
    VersionResponse v;
    v.id = optional_text(d, "id");
    v.created_on = optional_text(d, "createdOn");
    v.updated_on = optional_text(d, "updatedOn");
    v.recommended = required_flag(d, "recommended");
    v.mandatory = required_flag(d, "mandatory");
    v.allowed = required_flag(d, "allowed");
    v.visible = required_flag(d, "visible");
    if (const auto uris = d.find("uris"); uris != d.end() && !uris->is_null()) {
        if (!uris->is_array()) throw Refused("\"uris\" is not an array");
        v.uris.emplace();
        for (const Json& entry : *uris) v.uris->push_back(record_of<VersionUri>(entry, "an entry of \"uris\""));
    }
    return v;
}

// The member `key` of `d` read by `read`, absent when missing or null.
template <class F>
auto optional_part(const Json& d, const char* key, F&& read) -> std::optional<decltype(read(d))> {
    const auto found = d.find(key);
    if (found == d.end() || found->is_null()) return std::nullopt;
    return read(*found);
}

}  // namespace

std::optional<ContextConfigResponse> ContextConfigResponse::from_json(std::string_view text) {
    auto read = read_with<ContextConfigResponse>(text, [](const Json& d) { return context_config_response_of(d); });
    if (!read) return std::nullopt;
    return std::move(*read);
}

Result<DsSyncAllResponse, std::string> read_ds_sync_all_response(std::string_view text) {
    return read_with<DsSyncAllResponse>(text, [](const Json& d) {
        if (!d.is_object()) throw Refused("the payload is not an object");
        DsSyncAllResponse r;
        r.latest_version = optional_part(d, "latestVersion", version_response_of);
        r.cors_config = optional_part(d, "corsConfig", context_config_response_of);
        r.ssl_config = optional_part(d, "sslConfig", [](const Json& part) {
            return record_of<SSLDigestResponse>(part, "\"sslConfig\"");
        });
        r.general_config = optional_part(d, "generalConfig", [](const Json& part) {
            return record_of<GeneralConfigResponse>(part, "\"generalConfig\"");
        });
        return r;
    });
}

std::optional<DsSyncAllResponse> DsSyncAllResponse::from_json(std::string_view text) {
    auto read = read_ds_sync_all_response(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::string describe(const ContextConfigResponse& r) {
    std::string line = "ContextConfigResponse { ";
    bool first = true;
    const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!first) line += ", ";
        first = false;
        line += key;
        line += ": ";
        if (value) {
            json::append_string(line, *value);
        } else {
            line += "None";
        }
    };
    text("id", r.id);
    text("req_type", r.req_type);
    text("digest", r.digest);
    text("version_id", r.version_id);
    text("created_on", r.created_on);
    text("update_on", r.update_on);
    line += ", config: ";
    if (r.config) {
        line += "ContextConfig { cors: ";
        line += json::to_string(r.config->cors);
        line += std::string(", wildcards_allowed: ") + (r.config->wildcards_allowed ? "true" : "false") + " }";
    } else {
        line += "None";
    }
    return line + " }";
}

namespace {

void add_optional_text(std::string& line, std::string_view key, const std::optional<std::string>& value,
                       bool first = false) {
    if (!first) line += ", ";
    line += key;
    line += ": ";
    if (value) {
        json::append_string(line, *value);
    } else {
        line += "None";
    }
}

}  // namespace

std::string describe(const SSLDigestResponse& response) {
    std::string line = "SSLDigestResponse { ";
    add_optional_text(line, "digest", response.digest, true);
    add_optional_text(line, "uri", response.uri);
    return line + " }";
}

std::string describe(const GeneralConfigResponse& response) {
    return "GeneralConfigResponse { sync_interval_seconds: " +
           (response.sync_interval_seconds ? std::to_string(*response.sync_interval_seconds) : std::string("None")) +
           " }";
}

std::string describe(const DsJwsResponse& response) {
    return std::string("DsJwsResponse { jws: ") + (response.jws ? "Some(<" + std::to_string(response.jws->size()) + " bytes>)" : "None") + " }";
}

std::string describe(const DsProxyUser& user) {
    std::string line = "DsProxyUser { username: <hidden>, password: <hidden>";
    add_text(line, "version", user.version);
    return line + " }";
}

std::string describe(const DsStatus& status) {
    std::string line = "DsStatus { ";
    add_text(line, "version", status.version, true);
    add_text(line, "uptime", status.uptime);
    return line + " }";
}

std::string describe(const DsLogsStatus& status) {
    std::string line = "DsLogsStatus { ";
    add_text(line, "name", status.name, true);
    add_text(line, "version", status.version);
    add_text(line, "system_time", status.system_time);
    add_text(line, "uptime", status.uptime);
    add_text(line, "host_name", status.host_name);
    add_text(line, "build_time", status.build_time);
    return line + " }";
}

}  // namespace vrk::ds
