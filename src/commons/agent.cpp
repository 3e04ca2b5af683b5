#include "commons/agent.hpp"

#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace vrk::commons {

std::string_view to_string(ConnectionState state) {
    switch (state) {
        case ConnectionState::ONLINE: return "ONLINE";
        case ConnectionState::CONSENT: return "CONSENT";
        case ConnectionState::ERRORED: return "ERRORED";
    }
    return "ERRORED";
}

void write_json(json::Writer& w, ConnectionState state) { w.value(to_string(state)); }

std::string describe(const AgentRequest& r) {
    std::string cors = "[";
    if (r.cors) {
        for (std::size_t i = 0; i < r.cors->size(); ++i) {
            if (i > 0) cors += ", ";
            json::append_string(cors, (*r.cors)[i]);
        }
    }
    cors += "]";
    std::string line = "AgentRequest { username: ";
    json::append_string(line, r.username);
    const auto text = [&line](std::string_view key, const std::string& value) {
        line += ", ";
        line += key;
        line += ": ";
        json::append_string(line, value);
    };
    text("hostname", r.hostname);
    text("api_ip", r.api_ip);
    text("api_port", r.api_port);
    text("api_pid", r.api_pid);
    text("sandbox_ip", r.sandbox_ip);
    text("sandbox_port", r.sandbox_port);
    text("sandbox_pid", r.sandbox_pid);
    line += std::string(", consent_token: ") + (r.consent_token ? "Some(<hidden>)" : "None");
    text("machine_id", r.machine_id);
    line += ", cors: " + (r.cors ? cors : std::string("None")) + " }";
    return line;
}

AgentValue to_agent_value(const utils::AgentInfo& info, std::optional<std::string> consent_token,
                          std::string_view netbios_name, std::string now_utc) {
    AgentValue value;
    value.username = info.username;
    value.hostname = std::string(netbios_name);
    for (char& c : value.hostname)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    value.api_ip = info.api_ip;
    value.api_port = info.api_port;
    value.api_pid = info.api_pid;
    value.sandbox_ip = info.sandbox_ip;
    value.sandbox_port = info.sandbox_port;
    value.sandbox_pid = info.sandbox_pid;
    value.api_last_used = std::move(now_utc);
    value.validity_in_days = "365";
    value.connection_state = ConnectionState::ONLINE;
    value.consent_token = std::move(consent_token);
    return value;
}

std::string consent_hash(const AgentValue& agent) {
    const std::string text = json::to_string(agent);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string encode_consent(const ConsentDTO& consent) { return base64::encode(json::to_string(consent)); }

Result<ConsentDTO> decode_consent(std::string_view text) {
    const auto bytes = base64::decode(text);
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return VRKError::ConsentError;
    auto read = json::read_record<ConsentDTO>(*bytes);
    if (!read) return VRKError::ConsentError;
    return std::move(read).value();
}

std::string describe(const AgentValue& v) {
    std::string line = "AgentValue { username: ";
    json::append_string(line, v.username);
    const auto text = [&line](std::string_view key, const std::string& value) {
        line += ", ";
        line += key;
        line += ": ";
        json::append_string(line, value);
    };
    text("hostname", v.hostname);
    text("api_ip", v.api_ip);
    text("api_port", v.api_port);
    text("api_pid", v.api_pid);
    text("sandbox_ip", v.sandbox_ip);
    text("sandbox_port", v.sandbox_port);
    text("sandbox_pid", v.sandbox_pid);
    text("api_last_used", v.api_last_used);
    if (v.client_last_used) {
        text("client_last_used", *v.client_last_used);
    } else {
        line += ", client_last_used: None";
    }
    text("validity_in_days", v.validity_in_days);
    line += ", connection_state: ";
    line += to_string(v.connection_state);
    line += std::string(", consent_token: ") + (v.consent_token ? "Some(<hidden>)" : "None") + " }";
    return line;
}

}  // namespace vrk::commons
