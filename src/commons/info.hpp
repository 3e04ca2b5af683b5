// The information records: what vrk-api (and the registry) report about the
// host, the runtime, the user, the API and the external storage. vrk-reg and
// vrk-diagnostics share them. Every key but InfoApi's "environment" is
// optional and left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::commons {

struct InfoOS {
    std::optional<std::string> architecture;
    std::optional<std::string> platform;
    std::optional<std::string> family;
    std::optional<std::string> os;
    std::optional<std::string> version;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("architecture", &InfoOS::architecture), field("platform", &InfoOS::platform),
                          field("family", &InfoOS::family), field("os", &InfoOS::os),
                          field("version", &InfoOS::version)};
    }
};

struct InfoRuntime {
    std::optional<std::string> runtime;
    std::optional<std::string> desktop;
    std::optional<std::string> version;
    std::optional<std::string> date_time;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("runtime", &InfoRuntime::runtime), field("desktop", &InfoRuntime::desktop),
                          field("version", &InfoRuntime::version), field("dateTime", &InfoRuntime::date_time)};
    }
};

struct InfoUser {
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::optional<std::string> host_name;
    std::optional<std::string> timezone;
    std::optional<std::string> home;
    std::optional<std::string> tempdir;
    std::optional<std::string> installed_dir;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("name", &InfoUser::name),           field("username", &InfoUser::username),
                          field("hostName", &InfoUser::host_name),  field("timezone", &InfoUser::timezone),
                          field("home", &InfoUser::home),           field("tempdir", &InfoUser::tempdir),
                          field("installedDir", &InfoUser::installed_dir)};
    }
};

// The Distribution Service's device type; a record without one writes null.
enum class DsDeviceType { DEVICE, PROXY };
void write_json(json::Writer& w, DsDeviceType type);

struct InfoService {
    std::optional<DsDeviceType> device_type;
    std::optional<std::string> distribution_service_url;
    std::optional<bool> ds_registry_activated;
    std::optional<bool> curl_enabled;
    std::optional<std::string> curl_features;

    static constexpr auto fields() {
        using record::field;
        using record::nullable;
        return std::tuple{nullable("deviceType", &InfoService::device_type),
                          field("distributionServiceUrl", &InfoService::distribution_service_url),
                          field("dsRegistryActivated", &InfoService::ds_registry_activated),
                          field("curlEnabled", &InfoService::curl_enabled),
                          field("curlFeatures", &InfoService::curl_features)};
    }
};

struct InfoApi {
    std::optional<std::string> api_dns;
    std::optional<InfoService> service;
    std::optional<bool> activated;
    std::optional<std::string> status;
    std::string environment;
    std::optional<std::string> uid;
    std::optional<std::vector<std::string>> modules;
    std::optional<std::vector<std::string>> cors;
    std::optional<std::string> version;
    std::optional<std::string> log_level;
    std::optional<bool> jwt_enabled;
    std::optional<bool> optional_consent;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("apiDns", &InfoApi::api_dns),       field("service", &InfoApi::service),
                          field("activated", &InfoApi::activated),  field("status", &InfoApi::status),
                          field("environment", &InfoApi::environment), field("uid", &InfoApi::uid),
                          field("modules", &InfoApi::modules),      field("cors", &InfoApi::cors),
                          field("version", &InfoApi::version),      field("logLevel", &InfoApi::log_level),
                          field("jwtEnabled", &InfoApi::jwt_enabled),
                          field("optionalConsent", &InfoApi::optional_consent)};
    }
};

// The resolved external-storage settings ("vrkInfoExtStorage").
enum class ExtStorageMode { NONE, FS, VAULT };
enum class ExtStorageFormat { XML, JSON };
void write_json(json::Writer& w, ExtStorageMode mode);
void write_json(json::Writer& w, ExtStorageFormat format);

struct ExtStorageStatus {
    bool activated = false;
    std::optional<ExtStorageMode> mode;
    std::optional<std::string> path;
    std::optional<bool> overwrite;
    std::optional<ExtStorageFormat> format;
    std::optional<std::uint64_t> poll;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("activated", &ExtStorageStatus::activated), field("mode", &ExtStorageStatus::mode),
                          field("path", &ExtStorageStatus::path),
                          field("overwrite", &ExtStorageStatus::overwrite),
                          field("format", &ExtStorageStatus::format), field("poll", &ExtStorageStatus::poll)};
    }
};

struct Info {
    std::optional<InfoOS> os;
    std::optional<InfoRuntime> runtime;
    std::optional<InfoUser> user;
    std::optional<InfoApi> api;
    std::optional<ExtStorageStatus> ext_storage;

    static constexpr auto fields() {
        using record::nullable;
        using record::field;
        return std::tuple{field("vrkInfoOS", &Info::os), field("vrkInfoRuntime", &Info::runtime),
                          field("vrkInfoUser", &Info::user), field("vrkInfoAPI", &Info::api),
                          nullable("vrkInfoExtStorage", &Info::ext_storage)};
    }
};

// The registry's information answer: the same four parts, and no
// external-storage key at all (vrk-api writes it, null when absent).
struct RegistryInfo {
    std::optional<InfoOS> os;
    std::optional<InfoRuntime> runtime;
    std::optional<InfoUser> user;
    std::optional<InfoApi> api;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("vrkInfoOS", &RegistryInfo::os), field("vrkInfoRuntime", &RegistryInfo::runtime),
                          field("vrkInfoUser", &RegistryInfo::user), field("vrkInfoAPI", &RegistryInfo::api)};
    }
};

}  // namespace vrk::commons
