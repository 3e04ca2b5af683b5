// The registry client: this API instance announces itself to the machine's
// registry (vrk-reg) twice at start-up, one second apart, then every registry
// cycle, each time with one POST of its AgentRequest to "/v3/agents/ping".
// A registry that cannot be reached is started (vrk-reg) and, in the cycle,
// called again at once. Everything runs on the main event loop: the calls and
// the pause after a registry start never block it.
//
// The registry must present the user folder's "vrk.cer" (or a certificate
// the system trusts for the operator's DNS name) before the request, with its
// bearer token, is sent. A call gets kRegistrationTimeLimit, then counts as no
// answer, so a silent listener cannot hold start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/agent.hpp"
#include "commons/utils/settings.hpp"
#include "http/client.hpp"
#include "sys/child_process.hpp"

namespace vrk::modules::mod_reg {

inline constexpr std::string_view kTarget = "vrk_api::modules::mod_reg::reg_client";
inline constexpr std::chrono::milliseconds kRegistrationTimeLimit{5000};

using commons::utils::AgentInfo;

enum class RegistrationOutcome { Registered, Refused, RegistryStarted };

// The registry client: how far a registry peer is trusted and how long a call may take.
struct RegClient {
    http::PeerTrust trust;
    std::chrono::milliseconds time_limit = kRegistrationTimeLimit;
};

// The client of this process: trusts the user folder's "vrk.cer" and the
// operator's DNS name.
RegClient make_reg_client(const sys::RegistryStartParams& params);

commons::AgentRequest to_agent_request(const AgentInfo& info, std::optional<std::string> consent_token,
                                       std::string machine_id, std::optional<std::vector<std::string>> cors);

// One registration. A registry that could not be started is the error (the
// start-up attempts end the process on it; the cycle only logs it).
boost::asio::awaitable<Result<RegistrationOutcome, sys::SysError>> register_agent(
    const std::string& base_url, const RegClient& client, const sys::RegistryStartParams& params,
    const AgentInfo& info, std::optional<std::string> consent_token);

// The start-up attempt number `attempt`.
boost::asio::awaitable<Result<void, sys::SysError>> init_registration(std::int32_t attempt, const std::string& base_url,
                                                                      const RegClient& client,
                                                                      const sys::RegistryStartParams& params,
                                                                      const AgentInfo& info);

// Registers every `cycle_seconds` (at least 1) for ever, its first tick at
// once; ticks that fell due during a long pass follow at once.
boost::asio::awaitable<void> registry_cron_loop(AgentInfo info, std::string base_url, std::uint64_t cycle_seconds,
                                                RegClient client, sys::RegistryStartParams params);

// The two start-up registrations one second apart, a second's pause, then the
// cycle started on the calling coroutine's executor. The error: vrk-reg could
// not be started during the start-up registrations.
boost::asio::awaitable<Result<void, sys::SysError>> start_cron_reg(AgentInfo info, std::string base_url,
                                                                   std::uint64_t cycle_seconds,
                                                                   sys::RegistryStartParams params,
                                                                   RegClient client);

}  // namespace vrk::modules::mod_reg
