// The records an API instance and the registry exchange: the registration
// record vrk-api posts to the registry and the connection state the registry
// and the Distribution Service keep for an instance.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/utils/settings.hpp"
#include "core/result.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::commons {

enum class ConnectionState { ONLINE, CONSENT, ERRORED };

// "ONLINE", "CONSENT", "ERRORED".
std::string_view to_string(ConnectionState state);
void write_json(json::Writer& w, ConnectionState state);

inline constexpr std::array<std::string_view, 3> kConnectionStateNames{"ONLINE", "CONSENT", "ERRORED"};
// The names the strict reader accepts; any other text fails the read.
constexpr std::span<const std::string_view> json_enum_names(ConnectionState) { return kConnectionStateNames; }

// The registration record: ports and process ids travel as text; every key is
// always written (`consent_token` and `cors` as null when absent). The same
// table reads it: the nine texts are required (a JSON number in place of a
// port or pid fails the read), `consent_token` and `cors` may be missing or
// null.
struct AgentRequest {
    std::string username;
    std::string hostname;
    std::string api_ip;
    std::string api_port;
    std::string api_pid;
    std::string sandbox_ip;
    std::string sandbox_port;
    std::string sandbox_pid;
    std::optional<std::string> consent_token;
    std::string machine_id;
    std::optional<std::vector<std::string>> cors;

    static constexpr auto fields() {
        using record::field;
        using record::nullable;
        return std::tuple{field("username", &AgentRequest::username),
                          field("hostname", &AgentRequest::hostname),
                          field("api_ip", &AgentRequest::api_ip),
                          field("api_port", &AgentRequest::api_port),
                          field("api_pid", &AgentRequest::api_pid),
                          field("sandbox_ip", &AgentRequest::sandbox_ip),
                          field("sandbox_port", &AgentRequest::sandbox_port),
                          field("sandbox_pid", &AgentRequest::sandbox_pid),
                          nullable("consent_token", &AgentRequest::consent_token),
                          field("machine_id", &AgentRequest::machine_id),
                          nullable("cors", &AgentRequest::cors)};
    }
};

// One line naming every field with its value, for the debug log. The consent
// token is a credential: only whether there is one is shown.
std::string describe(const AgentRequest& request);

// The record of an API instance that the Distribution Service's central
// registry keeps: ports and process ids travel as text, like the validity.
struct AgentValue {
    std::string username;
    std::string hostname;
    std::string api_ip;
    std::string api_port;
    std::string api_pid;
    std::string sandbox_ip;
    std::string sandbox_port;
    std::string sandbox_pid;
    std::string api_last_used;
    std::optional<std::string> client_last_used;
    std::string validity_in_days;
    ConnectionState connection_state = ConnectionState::ONLINE;
    std::optional<std::string> consent_token;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("username", &AgentValue::username),
                          field("hostname", &AgentValue::hostname),
                          field("apiIp", &AgentValue::api_ip),
                          field("apiPort", &AgentValue::api_port),
                          field("apiPid", &AgentValue::api_pid),
                          field("sandboxIp", &AgentValue::sandbox_ip),
                          field("sandboxPort", &AgentValue::sandbox_port),
                          field("sandboxPid", &AgentValue::sandbox_pid),
                          field("apiLastUsed", &AgentValue::api_last_used),
                          field("clientLastUsed", &AgentValue::client_last_used),
                          field("validityInDays", &AgentValue::validity_in_days),
                          field("connectionState", &AgentValue::connection_state),
                          field("consentToken", &AgentValue::consent_token)};
    }
    bool operator==(const AgentValue&) const = default;
};

// One consent: the instance a user's consent selected and, when issued by the
// registry, the consent hash of that instance's record.
struct ConsentDTO {
    AgentValue agent;
    std::optional<std::string> signed_hash;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("agent", &ConsentDTO::agent), field("signedHash", &ConsentDTO::signed_hash)};
    }
};

// The consent hash: standard padded base64 (44 characters) of the SHA-256 of
// the agent's compact JSON, optional keys left out when absent.
std::string consent_hash(const AgentValue& agent);

// The consent text: standard padded base64 of the consent's compact JSON.
std::string encode_consent(const ConsentDTO& consent);

// A consent text read back: canonical padded base64 of UTF-8 JSON holding a
// ConsentDTO (strict reader). Any fault gives ConsentError, never a part.
Result<ConsentDTO> decode_consent(std::string_view text);

// The fields every record of an instance carries alike, copied from one into
// another (the settings' AgentInfo, the registration AgentRequest, the kept
// AgentValue): the user name and the address, port and process id of the API
// and of the card-access service. The host name is the caller's: each record
// has it from a source of its own, and an update keeps the one kept.
template <class From, class To>
void copy_agent_fields(const From& from, To& to) {
    to.username = from.username;
    to.api_ip = from.api_ip;
    to.api_port = from.api_port;
    to.api_pid = from.api_pid;
    to.sandbox_ip = from.sandbox_ip;
    to.sandbox_port = from.sandbox_port;
    to.sandbox_pid = from.sandbox_pid;
}

// `value` renewed from a record of its instance: the shared fields of `from`,
// `now` as the last use of the API and a validity of "365" days. The host
// name, the client's last use, the connection state and the consent token
// stay as they are.
template <class From>
void renew_agent_value(AgentValue& value, const From& from, std::string now) {
    copy_agent_fields(from, value);
    value.api_last_used = std::move(now);
    value.validity_in_days = "365";
}

// This instance's AgentValue: the agent record's texts, the host's NetBIOS
// name (ASCII letters lower-cased here too), `now_utc` as the last use (the
// caller's UTC time text), a validity of "365", ONLINE, and the consent token
// when given. No client use is reported.
AgentValue to_agent_value(const utils::AgentInfo& info, std::optional<std::string> consent_token,
                          std::string_view netbios_name, std::string now_utc);

// One line naming every field with its value, for the debug log; the consent
// token shows only whether there is one.
std::string describe(const AgentValue& value);

}  // namespace vrk::commons
