#include "commons/agent.hpp"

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

}  // namespace vrk::commons
