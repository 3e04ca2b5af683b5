/*
 * Turns users, hosts and clock readings into the store's keys and time texts, and writes a
 * registration or a flow's mark into an entry its caller holds. Both key functions hash the host
 * before the user, so the same host and user texts give one key by either route. The entry
 * functions take the time as text instead of reading the clock, so a caller can stamp several
 * entries alike.
 */
#include "registry/reg_entries.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/log.hpp"
#include "registry/reg_impl_models.hpp"
#include "security/machine_id.hpp"
#include "sys/host_info.hpp"

namespace vrk::registry {

std::string _get_vrk_user_host_id(std::string_view user, std::string_view host) {
    log::Span span(kRegLogTarget, "_get_vrk_user_host_id");
    return security::sha256_digest(std::string(host) + "::" + std::string(user));
}

std::string get_vrk_user_host_id(std::string_view user) {
    log::Span span(kRegLogTarget, "get_vrk_user_host_id");
    return security::sha256_digest(sys::netbios_name() + "::" + std::string(user));
}

std::string now_utc_text() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Floor, not truncation, keeps the rest within 0 to 999999999: 0.25 s before the epoch is
    // second -1 plus 750000000 ns, which fits the unsigned cast.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return sys::utc_time_text(seconds.count(), static_cast<std::uint32_t>(nanos.count()));
}

commons::AgentValue agent_value_from_request(const commons::AgentRequest& r, std::string now) {
    commons::AgentValue value;
    // Renewing leaves host name and state alone, so a new entry sets both here.
    value.hostname = r.hostname;
    commons::renew_agent_value(value, r, std::move(now));
    value.connection_state = commons::ConnectionState::ONLINE;
    return value;
}

void refresh_agent_value(commons::AgentValue& value, const commons::AgentRequest& r, std::string now) {
    commons::renew_agent_value(value, r, std::move(now));
}

void mark_agent_consent(commons::AgentValue& value, std::string now) {
    value.client_last_used = std::move(now);
    value.connection_state = commons::ConnectionState::CONSENT;
}

}  // namespace vrk::registry
