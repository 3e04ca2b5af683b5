// The records an API instance and the registry exchange: the registration
// record vrk-api posts to the registry and the connection state the registry
// and the Distribution Service keep for an instance.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::commons {

enum class ConnectionState { ONLINE, CONSENT, ERRORED };

// "ONLINE", "CONSENT", "ERRORED".
std::string_view to_string(ConnectionState state);
void write_json(json::Writer& w, ConnectionState state);

// The registration record: ports and process ids travel as text; every key is
// always written (`consent_token` and `cors` as null when absent).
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

}  // namespace vrk::commons
