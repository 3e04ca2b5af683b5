// The information records: what vrk-api (and the registry) report about the
// host, the runtime, the user, the API and the external storage. vrk-reg and
// vrk-diagnostics share them. Every key but InfoApi's "environment" is
// optional and left out when absent. vrk-diagnostics reads them back and shows
// them in debug notation (core/debug_text.hpp), under the type names and
// member names of the `kTypeName` constants and `named` entries.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commons/ds_settings.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::commons {

struct InfoOS {
    static constexpr std::string_view kTypeName = "InfoOS";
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
    static constexpr std::string_view kTypeName = "InfoRuntime";
    std::optional<std::string> runtime;
    std::optional<std::string> desktop;
    std::optional<std::string> version;
    std::optional<std::string> date_time;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("runtime", &InfoRuntime::runtime), field("desktop", &InfoRuntime::desktop),
                          field("version", &InfoRuntime::version), field("dateTime", &InfoRuntime::date_time).named("data_time")};
    }
};

struct InfoUser {
    static constexpr std::string_view kTypeName = "InfoUser";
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
                          field("hostName", &InfoUser::host_name).named("host_name"),  field("timezone", &InfoUser::timezone),
                          field("home", &InfoUser::home),           field("tempdir", &InfoUser::tempdir),
                          field("installedDir", &InfoUser::installed_dir).named("installation_dir")};
    }
};

// The Distribution Service's device type; a record without one writes null.
enum class DsDeviceType { DEVICE, PROXY };
void write_json(json::Writer& w, DsDeviceType type);
inline constexpr std::array<std::string_view, 2> kDsDeviceTypeNames{"DEVICE", "PROXY"};
constexpr std::span<const std::string_view> json_enum_names(DsDeviceType) { return kDsDeviceTypeNames; }

struct InfoService {
    static constexpr std::string_view kTypeName = "InfoService";
    std::optional<DsDeviceType> device_type;
    std::optional<std::string> distribution_service_url;
    std::optional<bool> ds_registry_activated;
    std::optional<bool> curl_enabled;
    std::optional<std::string> curl_features;

    static constexpr auto fields() {
        using record::field;
        using record::nullable;
        return std::tuple{nullable("deviceType", &InfoService::device_type).named("device_type"),
                          field("distributionServiceUrl", &InfoService::distribution_service_url).named("ds_url"),
                          field("dsRegistryActivated", &InfoService::ds_registry_activated)
                              .named("ds_registry_activated"),
                          field("curlEnabled", &InfoService::curl_enabled).named("curl_enabled"),
                          field("curlFeatures", &InfoService::curl_features).named("curl_features")};
    }
};

struct InfoApi {
    static constexpr std::string_view kTypeName = "InfoApi";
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
        return std::tuple{field("apiDns", &InfoApi::api_dns).named("api_dns"),
                          field("service", &InfoApi::service).named("info_service"),
                          field("activated", &InfoApi::activated),
                          field("status", &InfoApi::status),
                          field("environment", &InfoApi::environment),
                          field("uid", &InfoApi::uid),
                          field("modules", &InfoApi::modules),
                          field("cors", &InfoApi::cors),
                          field("version", &InfoApi::version),
                          field("logLevel", &InfoApi::log_level).named("log_level"),
                          field("jwtEnabled", &InfoApi::jwt_enabled).named("jwt_enabled"),
                          field("optionalConsent", &InfoApi::optional_consent).named("optional_consent")};
    }
};

// The Distribution Service part of an information answer as both servers
// give it: the device type and, with a DS, the address of its API and whether
// its central registry is on. What else a server reports is its own.
InfoService info_service_of(DsDeviceType device_type, const std::optional<DsSettings>& ds);

// What the API part of an information answer takes from the server that
// gives it; `uid` and `modules` stay absent where a server reports none.
struct InfoApiFacts {
    std::string dns;
    InfoService service;
    std::string environment;
    std::optional<std::string> uid;
    std::optional<std::vector<std::string>> modules;
    std::string_view version;
    bool optional_consent = false;
};

// The API part of an information answer: the facts, activated with status
// "ACTIVATED", the CORS origins of the settings store, log level "INFO" and
// whether JWT validation is on.
InfoApi info_api_of(InfoApiFacts facts);

// The resolved external-storage settings ("vrkInfoExtStorage").
enum class ExtStorageMode { NONE, FS, VAULT };
enum class ExtStorageFormat { XML, JSON };
void write_json(json::Writer& w, ExtStorageMode mode);
void write_json(json::Writer& w, ExtStorageFormat format);
inline constexpr std::array<std::string_view, 3> kExtStorageModeNames{"NONE", "FS", "VAULT"};
inline constexpr std::array<std::string_view, 2> kExtStorageFormatNames{"XML", "JSON"};
constexpr std::span<const std::string_view> json_enum_names(ExtStorageMode) { return kExtStorageModeNames; }
constexpr std::span<const std::string_view> json_enum_names(ExtStorageFormat) { return kExtStorageFormatNames; }

struct ExtStorageStatus {
    static constexpr std::string_view kTypeName = "ExtStorageStatus";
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
    static constexpr std::string_view kTypeName = "Info";
    std::optional<InfoOS> os;
    std::optional<InfoRuntime> runtime;
    std::optional<InfoUser> user;
    std::optional<InfoApi> api;
    std::optional<ExtStorageStatus> ext_storage;

    static constexpr auto fields() {
        using record::nullable;
        using record::field;
        return std::tuple{field("vrkInfoOS", &Info::os).named("info_os"),
                          field("vrkInfoRuntime", &Info::runtime).named("info_runtime"),
                          field("vrkInfoUser", &Info::user).named("info_user"),
                          field("vrkInfoAPI", &Info::api).named("info_api"),
                          nullable("vrkInfoExtStorage", &Info::ext_storage).named("info_ext_fs")};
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
