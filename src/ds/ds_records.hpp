// The records exchanged with the Distribution Service and kept beside
// "ds-txs.json" in the user folder.
//
// Written as compact JSON, members in table order, absent optional members left
// out. Read strictly: white space around tokens, members in any order, unknown
// members skipped, a member given twice refused, null read as absent (and
// refused where the member is required), a value of the wrong type refused,
// nothing but white space after the value, no byte-order mark. A failed read
// never yields part of a record, and its description repeats no text of the
// answer.
//
// The claim record of signed messages ("vrk" around the payload) is written
// and read by the DS message signer and verifier (ds/sec/ds_sec.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace vrk::ds {

// The DS system status ("data" of the status answer).
struct DsStatus {
    std::string version;
    std::string uptime;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("version", &DsStatus::version), field("uptime", &DsStatus::uptime)};
    }
    bool operator==(const DsStatus&) const = default;
};

// The status answer of the DS log service, read as the whole body.
struct DsLogsStatus {
    std::string name;
    std::string version;
    std::string system_time;
    std::string uptime;
    std::string host_name;
    std::string build_time;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("name", &DsLogsStatus::name),           field("version", &DsLogsStatus::version),
                          field("systemTime", &DsLogsStatus::system_time), field("upTime", &DsLogsStatus::uptime),
                          field("hostName", &DsLogsStatus::host_name),  field("buildTime", &DsLogsStatus::build_time)};
    }
    bool operator==(const DsLogsStatus&) const = default;
};

// The body of a log upload: the archive's bytes in standard base64.
struct DsLogsUpload {
    std::string bytes;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("bytes", &DsLogsUpload::bytes)};
    }
};

// The envelope of the plain DS answers. Only "data" decides an answer;
// "success" is kept for the log.
template <class Data>
struct DsResponse {
    std::optional<bool> success;
    std::optional<Data> data;
    bool operator==(const DsResponse&) const = default;
};

// The carrier of one compact JWS: the body of the signed requests and of
// their answers ({} when there is no token).
struct DsJwsResponse {
    std::optional<std::string> jws;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("jws", &DsJwsResponse::jws)};
    }
    bool operator==(const DsJwsResponse&) const = default;
};

// The body of the device registration (only written).
struct DsRegistrationRequest {
    std::optional<std::string> id;
    std::string certificate;
    std::string status;
    std::string device_type;
    std::string vrk_version;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("id", &DsRegistrationRequest::id),
                          field("certificate", &DsRegistrationRequest::certificate),
                          field("status", &DsRegistrationRequest::status),
                          field("deviceType", &DsRegistrationRequest::device_type),
                          field("vrkVersion", &DsRegistrationRequest::vrk_version)};
    }
};

// This device's registration: its identifier, the certificate, "ACTIVE",
// "DEVICE" and the product version.
DsRegistrationRequest new_registration_request(std::string certificate);

// The payload of the context-configuration check (only written).
struct ContextConfigCheckRequest {
    std::optional<std::string> digest;
    std::optional<std::string> version_id;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("digest", &ContextConfigCheckRequest::digest),
                          field("versionId", &ContextConfigCheckRequest::version_id)};
    }
};

// The CORS settings of a context configuration.
struct ContextConfig {
    std::vector<std::string> cors;
    bool wildcards_allowed = false;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("cors", &ContextConfig::cors), field("wildcardsAllowed", &ContextConfig::wildcards_allowed)};
    }
    bool operator==(const ContextConfig&) const = default;
};

// The payload of the context-configuration answer (read after verification).
struct ContextConfigResponse {
    std::optional<std::string> id;
    std::optional<std::string> req_type;
    std::optional<std::string> digest;
    std::optional<std::string> version_id;
    std::optional<std::string> created_on;
    std::optional<std::string> update_on;
    std::optional<ContextConfig> config;

    static constexpr auto fields() {
        using record::field;
        using R = ContextConfigResponse;
        return std::tuple{field("id", &R::id),
                          field("type", &R::req_type),
                          field("digest", &R::digest),
                          field("versionId", &R::version_id),
                          field("createdOn", &R::created_on),
                          field("updatedOn", &R::update_on),
                          field("config", &R::config)};
    }
    // The record of the exact "vrk" text of a verified message; nothing when
    // the text is not one.
    static std::optional<ContextConfigResponse> from_json(std::string_view text);
    bool operator==(const ContextConfigResponse&) const = default;
};

// Where to get a product version for one operating system.
struct VersionUri {
    std::string os;
    std::string uri;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("os", &VersionUri::os), field("uri", &VersionUri::uri)};
    }
    bool operator==(const VersionUri&) const = default;
};

// A product version the DS knows (read with a synchronisation answer, unused).
struct VersionResponse {
    std::optional<std::string> id;
    std::optional<std::string> created_on;
    std::optional<std::string> updated_on;
    bool recommended = false;
    bool mandatory = false;
    bool allowed = false;
    bool visible = false;
    std::optional<std::vector<VersionUri>> uris;

    static constexpr auto fields() {
        using record::field;
        using R = VersionResponse;
        return std::tuple{field("id", &R::id),
                          field("createdOn", &R::created_on),
                          field("updatedOn", &R::updated_on),
                          field("recommended", &R::recommended),
                          field("mandatory", &R::mandatory),
                          field("allowed", &R::allowed),
                          field("visible", &R::visible),
                          field("uris", &R::uris)};
    }
    bool operator==(const VersionResponse&) const = default;
};

// The certificate bundle the DS wants installed.
struct SSLDigestResponse {
    std::optional<std::string> digest;
    std::optional<std::string> uri;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("digest", &SSLDigestResponse::digest), field("uri", &SSLDigestResponse::uri)};
    }
    bool operator==(const SSLDigestResponse&) const = default;
};

// General settings of the device: the synchronisation period in seconds.
struct GeneralConfigResponse {
    std::optional<std::uint64_t> sync_interval_seconds;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("syncIntervalSeconds", &GeneralConfigResponse::sync_interval_seconds)};
    }
    bool operator==(const GeneralConfigResponse&) const = default;
};

// The payload of a verified full-synchronisation answer; every part optional.
struct DsSyncAllResponse {
    std::optional<VersionResponse> latest_version;
    std::optional<ContextConfigResponse> cors_config;
    std::optional<SSLDigestResponse> ssl_config;
    std::optional<GeneralConfigResponse> general_config;

    static constexpr auto fields() {
        using record::field;
        using R = DsSyncAllResponse;
        return std::tuple{field("latestVersion", &R::latest_version), field("corsConfig", &R::cors_config),
                          field("sslConfig", &R::ssl_config), field("generalConfig", &R::general_config)};
    }
    static std::optional<DsSyncAllResponse> from_json(std::string_view text);
    bool operator==(const DsSyncAllResponse&) const = default;
};

// "proxy.json": the proxy user and the password in its protected form.
struct DsProxyUser {
    std::string username;
    std::string password;
    std::string version;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("username", &DsProxyUser::username), field("password", &DsProxyUser::password),
                          field("version", &DsProxyUser::version)};
    }
    bool operator==(const DsProxyUser&) const = default;
};

// "ds-ssl.json": the digest of the installed certificate bundle.
struct SSLDigest {
    std::string digest;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("digest", &SSLDigest::digest)};
    }
    bool operator==(const SSLDigest&) const = default;
};

// ---- readers: the record, or why the text is none ----------------------------

Result<DsResponse<std::string>, std::string> read_ds_text_response(std::string_view text);
Result<DsResponse<DsStatus>, std::string> read_ds_status_response(std::string_view text);
Result<DsJwsResponse, std::string> read_ds_jws_response(std::string_view text);
Result<DsLogsStatus, std::string> read_ds_logs_status(std::string_view text);
Result<DsProxyUser, std::string> read_ds_proxy_user(std::string_view text);
Result<SSLDigest, std::string> read_ssl_digest(std::string_view text);
Result<DsSyncAllResponse, std::string> read_ds_sync_all_response(std::string_view text);

// ---- debug forms: field values, never a token or a credential ------------------

std::string describe(const DsJwsResponse& response);
std::string describe(const DsProxyUser& user);
std::string describe(const DsStatus& status);
std::string describe(const DsLogsStatus& status);
std::string describe(const ContextConfigResponse& response);
std::string describe(const SSLDigestResponse& response);
std::string describe(const GeneralConfigResponse& response);

}  // namespace vrk::ds
