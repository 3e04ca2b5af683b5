/*
 * Turns DS texts into typed records and some records into log lines. Each reader parses its text
 * strictly and then walks the field table of the wanted record; nested records and arrays recurse
 * through the same pair of templates. A mismatch at any depth throws a private exception, which
 * one wrapper turns into an error value, so a caller gets either a whole record or a reason. The
 * describe functions build one-line texts and leave out tokens and credentials. Nothing is kept
 * between calls.
 */
#include "ds/ds_records.hpp"

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "ds/strict_json.hpp"
#include "ds/sync_request.hpp"
#include "security/machine_id.hpp"

namespace vrk::ds {

namespace {

using Json = nlohmann::json;

// Leaves a nested read at once, from any depth, and is caught in read_with. Its messages are built
// from fixed words and member names of the tables, not from values in the text, because they end
// up in the caller's error.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

// Declared ahead because the two templates call each other: a record member leads from value_of to
// record_of, whose fields lead back to value_of.
template <record::Tabled T>
T record_of(const Json& object, std::string_view what);

// The value of member `key`: a text, a boolean, a u64, a record of its own
// table, or an array of one of these.
template <class V>
V value_of(const Json& value, std::string_view key) {
    if constexpr (record::Tabled<V>) {
        return record_of<V>(value, "\"" + std::string(key) + "\"");
    } else if constexpr (IsVector<V>::value) {
        using E = typename V::value_type;
        if (!value.is_array()) throw Refused("\"" + std::string(key) + "\" is not an array");
        V out;
        for (const Json& entry : value) {
            // One bad entry refuses the whole array; entries are not skipped. A null entry is
            // refused too, since null counts as absent only for members of an object.
            if constexpr (record::Tabled<E>) {
                out.push_back(record_of<E>(entry, "an entry of \"" + std::string(key) + "\""));
            } else {
                // The entry is reported under the key of its array, without an index: {"cors":
                // ["a", 1]} gives "cors" is not a text.
                out.push_back(value_of<E>(entry, key));
            }
        }
        return out;
    } else if constexpr (std::is_same_v<V, std::string>) {
        if (!value.is_string()) throw Refused("\"" + std::string(key) + "\" is not a text");
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<V, bool>) {
        if (!value.is_boolean()) throw Refused("\"" + std::string(key) + "\" is not a boolean");
        return value.get<bool>();
    } else {
        static_assert(std::is_same_v<V, std::uint64_t>, "a DS record field is a text, boolean, u64, record or array");
        // A negative number such as -1 is held as signed and 1.5 as floating point, so both are
        // refused here rather than converted by get.
        if (!value.is_number_unsigned()) throw Refused("\"" + std::string(key) + "\" is not an unsigned integer");
        return value.get<std::uint64_t>();
    }
}

// A record from an object by its field table.
template <record::Tabled T>
T record_of(const Json& object, std::string_view what) {
    if (!object.is_object()) throw Refused(std::string(what) + " is not an object");
    // Value-initialised, so an optional member that is absent from the object stays empty.
    T read{};
    record::for_each_field<T>([&](const auto& entry) {
        using Member = std::remove_cvref_t<decltype(read.*entry.member)>;
        using V = record::value_type_t<Member>;
        const std::string key(entry.key);
        const auto found = object.find(key);
        const bool absent = found == object.end() || found->is_null();
        if (absent) {
            // Only a std::optional member may be absent. A default in the struct does not make it
            // optional: a context config without "wildcardsAllowed" is refused although the field
            // starts as false.
            if constexpr (!record::is_optional_v<Member>) throw Refused("missing member \"" + key + "\"");
            return;
        }
        read.*entry.member = value_of<V>(*found, key);
    });
    return read;
}

// The one place where exceptions become error values. A parse error is passed on as it is;
// otherwise `make` builds the record from the parsed document and may throw Refused.
template <class T, class F>
Result<T, std::string> read_with(std::string_view text, F&& make) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return parsed.error();
    try {
        return make(*parsed);
    } catch (const Refused& e) {
        return std::string(e.what());
    } catch (const Json::exception& e) {
        // The library's own message can quote the input, so only its numeric id goes into the
        // error.
        return "not a record: error " + std::to_string(e.id);
    }
}

// DsResponse has no field table, so its two members are looked up by hand and `data_of` reads the
// payload. Both may be absent or null: {"success": false} reads without error and leaves `data`
// empty, so the caller has to test `data`. A member that is present with the wrong type refuses
// the whole answer.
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

// `first` leaves out the leading comma, for the member that directly follows the opening brace.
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

// An answer of {} is a successful read with an empty `jws`, so success alone does not mean there
// is a token.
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

// The same strict read as the others, with the reason for a refusal dropped.
std::optional<ContextConfigResponse> ContextConfigResponse::from_json(std::string_view text) {
    auto read = read_with<ContextConfigResponse>(
        text, [](const Json& d) { return record_of<ContextConfigResponse>(d, "the context configuration"); });
    if (!read) return std::nullopt;
    return std::move(*read);
}

Result<DsSyncAllResponse, std::string> read_ds_sync_all_response(std::string_view text) {
    return read_with<DsSyncAllResponse>(
        text, [](const Json& d) { return record_of<DsSyncAllResponse>(d, "the payload"); });
}

std::optional<DsSyncAllResponse> DsSyncAllResponse::from_json(std::string_view text) {
    auto read = read_ds_sync_all_response(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// The labels are the C++ member names, not the JSON keys: `req_type` was read from "type" and
// `update_on` from "updatedOn". An absent member shows as None, which keeps it apart from an empty
// text.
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

// Gives only the length of the token: a token of 3 bytes shows as DsJwsResponse { jws: Some(<3
// bytes>) }.
std::string describe(const DsJwsResponse& response) {
    return std::string("DsJwsResponse { jws: ") + (response.jws ? "Some(<" + std::to_string(response.jws->size()) + " bytes>)" : "None") + " }";
}

// User name and password are fixed placeholders, so the values cannot reach a log through this
// text. They already stand in the line, so the version is added with its leading comma.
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
