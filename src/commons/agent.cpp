/*
 * Turns the instance records into the forms in which they are logged, hashed and passed on as
 * text. The describe functions write their lines through DebugForm, which shows a credential only
 * as present or absent. to_agent_value builds the record that consent_hash digests and that a
 * ConsentDTO carries; encode_consent and decode_consent turn that DTO into base64 text and back.
 */
#include "commons/agent.hpp"

#include <openssl/sha.h>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace vrk::commons {

std::string_view to_string(ConnectionState state) {
    // With no default case, compilers can warn when a new state is not handled. These texts must
    // stay equal to kConnectionStateNames, or a written state could not be read back.
    switch (state) {
        case ConnectionState::ONLINE: return "ONLINE";
        case ConnectionState::CONSENT: return "CONSENT";
        case ConnectionState::ERRORED: return "ERRORED";
    }
    return "ERRORED";
}

void write_json(json::Writer& w, ConnectionState state) { w.value(to_string(state)); }

namespace {

// The debug form of a record: "Name { key: value, ... }", texts quoted as
// JSON strings, a credential shown only as whether there is one.
class DebugForm {
public:
    explicit DebugForm(std::string_view name) : line_(std::string(name) + " {") {}
    // `value` goes in unescaped, so it must be a fixed word or already quoted. The first pair
    // follows a space and later ones a comma: raw("a", "1").raw("b", "None").done() on a form
    // named X gives "X { a: 1, b: None }".
    DebugForm& raw(std::string_view key, std::string_view value) {
        line_ += first_ ? " " : ", ";
        first_ = false;
        line_ += key;
        line_ += ": ";
        line_ += value;
        return *this;
    }
    DebugForm& text(std::string_view key, const std::string& value) {
        std::string quoted;
        json::append_string(quoted, value);
        return raw(key, quoted);
    }
    DebugForm& text_or_none(std::string_view key, const std::optional<std::string>& value) {
        return value ? text(key, *value) : raw(key, "None");
    }
    DebugForm& secret(std::string_view key, const std::optional<std::string>& value) {
        return raw(key, value ? "Some(<hidden>)" : "None");
    }
    // Moves the line out, so the form must not be used after this call.
    std::string done() { return std::move(line_) + " }"; }

private:
    std::string line_;
    bool first_ = true;
};

// The fields both records name first, in their order.
template <class Record>
DebugForm& with_instance_fields(DebugForm& form, const Record& r) {
    // Hands back the caller's own form so that the chain can go on; the form has to be a named
    // object that outlives the chain.
    return form.text("username", r.username)
        .text("hostname", r.hostname)
        .text("api_ip", r.api_ip)
        .text("api_port", r.api_port)
        .text("api_pid", r.api_pid)
        .text("sandbox_ip", r.sandbox_ip)
        .text("sandbox_port", r.sandbox_port)
        .text("sandbox_pid", r.sandbox_pid);
}

}  // namespace

std::string describe(const AgentRequest& r) {
    // An absent list shows as None and an empty one as [], so the log tells the two apart.
    std::string cors = "None";
    if (r.cors) {
        cors = "[";
        for (std::size_t i = 0; i < r.cors->size(); ++i) {
            if (i > 0) cors += ", ";
            json::append_string(cors, (*r.cors)[i]);
        }
        cors += "]";
    }
    DebugForm form("AgentRequest");
    return with_instance_fields(form, r)
        .secret("consent_token", r.consent_token)
        .text("machine_id", r.machine_id)
        .raw("cors", cors)
        .done();
}

AgentValue to_agent_value(const utils::AgentInfo& info, std::optional<std::string> consent_token,
                          std::string_view netbios_name, std::string now_utc) {
    AgentValue value;
    value.hostname = std::string(netbios_name);
    // Only the bytes A to Z change, whatever the locale, so "PC-01" becomes "pc-01" and the bytes
    // of a UTF-8 letter outside ASCII stay intact.
    for (char& c : value.hostname)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Fills in the shared fields, the last use and the validity, but leaves the host name set
    // above alone.
    renew_agent_value(value, info, std::move(now_utc));
    value.connection_state = ConnectionState::ONLINE;
    value.consent_token = std::move(consent_token);
    return value;
}

std::string consent_hash(const AgentValue& agent) {
    // The digest covers every field that is written, in the order of AgentValue::fields().
    // Renewing the record with a new time, or reordering that table, therefore gives a different
    // hash.
    const std::string text = json::to_string(agent);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string encode_consent(const ConsentDTO& consent) { return base64::encode(json::to_string(consent)); }

Result<ConsentDTO> decode_consent(std::string_view text) {
    const auto bytes = base64::decode(text);
    // The UTF-8 check stands before the JSON reader, so bytes that are not valid text never reach
    // it.
    if (!bytes || !unicode::is_valid_utf8(*bytes)) return VRKError::ConsentError;
    auto read = json::read_record<ConsentDTO>(*bytes);
    if (!read) return VRKError::ConsentError;
    return std::move(read).value();
}

std::string describe(const AgentValue& v) {
    DebugForm form("AgentValue");
    return with_instance_fields(form, v)
        .text("api_last_used", v.api_last_used)
        .text_or_none("client_last_used", v.client_last_used)
        .text("validity_in_days", v.validity_in_days)
        .raw("connection_state", to_string(v.connection_state))
        .secret("consent_token", v.consent_token)
        .done();
}

}  // namespace vrk::commons
