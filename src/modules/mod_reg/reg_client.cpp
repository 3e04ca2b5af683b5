/*
 * Registers this agent with the registry over HTTP and starts a registry process when a call
 * brings no answer. start_cron_reg drives the sequence: two awaited registrations with pauses,
 * then a detached loop that repeats them on a fixed schedule. Both paths go through
 * register_agent, which builds a fresh record, posts it and reports one of three outcomes or a
 * start error. That error ends the start-up sequence, while the loop carries on after it. The
 * arguments are held by start_cron_reg until the start-up calls are done and then move into the
 * loop.
 */
#include "modules/mod_reg/reg_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/span_executor.hpp"
#include "security/machine_id.hpp"
#include "sys/child_process_async.hpp"
#include "sys/host_info.hpp"
#include "sys/system.hpp"

namespace vrk::modules::mod_reg {

namespace {

namespace asio = boost::asio;
using log::Level;

void log_at(Level level, std::string_view message) { log::event(kTarget, level, message); }

asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    // as_tuple delivers the timer's error code as a value instead of throwing it. The value is
    // dropped, so a wait cut short simply ends the pause early.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The refused answer in one line: its URL, status and headers.
std::string describe_answer(const std::string& url, const http::PostAnswer& answer) {
    std::string line = "Response { url: " + url + ", status: " + std::to_string(answer.status) + ", headers: {";
    bool first = true;
    for (const auto& h : answer.headers.items) {
        // The flag handles both separators and the closing: the first header follows a space and
        // later ones a comma, and an answer without headers ends in "{} }" with no gap.
        line += first ? " " : ", ";
        first = false;
        json::append_string(line, h.name);
        line += ": ";
        json::append_string(line, h.value);
    }
    line += first ? "} }" : " } }";
    return line;
}

}  // namespace

RegClient make_reg_client(const sys::RegistryStartParams& params) {
    return RegClient{http::PeerTrust{params.user_folder / "vrk.cer", defaults::operator_dns_name()},
                     kRegistrationTimeLimit};
}

commons::AgentRequest to_agent_request(const AgentInfo& info, std::optional<std::string> consent_token,
                                       std::string machine_id, std::optional<std::vector<std::string>> cors) {
    commons::AgentRequest request;
    // The shared fields are copied first so that the assignments below have the last word on the
    // host name, token, machine id and cors.
    commons::copy_agent_fields(info, request);
    request.hostname = sys::netbios_name();
    request.consent_token = std::move(consent_token);
    request.machine_id = std::move(machine_id);
    request.cors = std::move(cors);
    return request;
}

asio::awaitable<Result<RegistrationOutcome, sys::SysError>> register_agent(const std::string& base_url,
                                                                           const RegClient& client,
                                                                           const sys::RegistryStartParams& params,
                                                                           const AgentInfo& info,
                                                                           std::optional<std::string> consent_token) {
    // The record is rebuilt for every registration, so the host name, machine id and cors list are
    // read again each time; the same record then feeds both the log line and the body.
    const commons::AgentRequest record =
        to_agent_request(info, std::move(consent_token), security::get_vrk_machine_id(), commons::utils::cors_to_vec());
    if (log::enabled(kTarget, Level::Debug))
        log_at(Level::Debug, "=========> REGISTER CLIENT URI: " + base_url + " - body: " + commons::describe(record));

    http::PostCall call;
    call.url = base_url + "/v3/agents/ping";
    call.headers.add("X-CSRF-Token", defaults::client_marker());
    call.headers.add("content-type", "application/json");
    call.headers.add("User-Agent", sys::get_agent_name());
    call.headers.add("Authorization", "Bearer " + defaults::registry_token());
    call.body = json::to_string(record);
    call.time_limit = client.time_limit;
    // The URL is copied because the call is moved into the post below, and a refused answer still
    // needs it for its log line.
    const std::string url = call.url;

    auto post = http::async_post(std::move(call), client.trust);
    const auto answer = co_await std::move(post);
    // The test separates an answer from no answer, not success from failure. A registry that
    // replies with 500 is running, so it is not started again.
    if (answer) {
        // Only 200 counts as registered; another success code such as 204 is reported as Refused.
        // Refused is an ordinary outcome, not an error, so neither start-up nor the loop stops on
        // it.
        if (answer->status == 200) co_return RegistrationOutcome::Registered;
        log_at(Level::Warn, "REG CLIENT WARNING: " + std::to_string(answer->status));
        log_at(Level::Warn, "REG CLIENT WARNING: " + describe_answer(url, *answer));
        co_return RegistrationOutcome::Refused;
    }

    log_at(Level::Warn, "REG CLIENT WARNING: None");
    log_at(Level::Debug, "...registry call failed: " + answer.error());
    if (log::enabled(kTarget, Level::Debug)) {
        log_at(Level::Debug, "...no registry found, start a new registry process in user context::" +
                                 sys::os_user_name() + " with URI::" + base_url + " on host " + sys::netbios_name());
    }
    // Reached only when the post gave no answer. The result reports that a process was started,
    // not that this agent is registered with it; registering again is left to the caller.
    auto start = sys::start_registry_async(params);
    const auto started = co_await std::move(start);
    if (!started) co_return started.error();
    log_at(Level::Debug, "...registry process started with pid: " + std::to_string(*started));
    co_return RegistrationOutcome::RegistryStarted;
}

asio::awaitable<Result<void, sys::SysError>> init_registration(std::int32_t attempt, const std::string& base_url,
                                                               const RegClient& client,
                                                               const sys::RegistryStartParams& params,
                                                               const AgentInfo& info) {
    log_at(Level::Info, "... request to Registry");
    auto registration = register_agent(base_url, client, params, info, std::nullopt);
    const auto outcome = co_await std::move(registration);
    // Only a registry that could not be started fails the attempt. Refused and RegistryStarted let
    // the start-up go on, and a later registration tries again.
    if (!outcome) co_return outcome.error();
    log_at(Level::Info, "... init(" + std::to_string(attempt) + ") register to Registry DONE");
    co_return Result<void, sys::SysError>{};
}

// The parameters are taken by value because the loop runs detached and outlives the coroutine that
// started it; references would dangle.
asio::awaitable<void> registry_cron_loop(AgentInfo info, std::string base_url, std::uint64_t cycle_seconds,
                                         RegClient client, sys::RegistryStartParams params) {
    // A cycle of 0 is raised to 1 second. With a zero period each tick would already be due, and
    // the loop would send one registration after another without a pause.
    const std::chrono::seconds period(cycle_seconds < 1 ? 1 : cycle_seconds);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The next tick is counted from the previous due time, before the call runs, so a slow
        // call does not shift the schedule. With a 10 second cycle and a first pass of 25 seconds,
        // the ticks due at 10 and 20 run back to back, and the one at 30 is waited for.
        next += period;
        auto registration = register_agent(base_url, client, params, info, std::nullopt);
        const auto outcome = co_await std::move(registration);
        // A registry that cannot be started was logged by the start; the cycle goes on.
        if (!outcome || *outcome != RegistrationOutcome::RegistryStarted) continue;
        log_at(Level::Info, "==> Apply first sync for new registry");
        // The fresh process has not seen this agent yet, so the registration is repeated now
        // instead of a whole cycle later. It is repeated once only: whatever it returns is
        // dropped, and the next tick tries again.
        auto again = register_agent(base_url, client, params, info, std::nullopt);
        const auto retried = co_await std::move(again);
        (void)retried;
        log_at(Level::Info, "==> First reg sync finalized");
    }
}

asio::awaitable<Result<void, sys::SysError>> start_cron_reg(AgentInfo info, std::string base_url,
                                                            std::uint64_t cycle_seconds,
                                                            sys::RegistryStartParams params, RegClient client) {
    log::Span span(kTarget, "start_cron_reg");
    log_at(Level::Info, "Start Registry Flow");
    std::int32_t attempt = 1;
    {
        // The call borrows the address, client, parameters and info from this coroutine's frame,
        // so they must stay in place until both start-up attempts have finished; they are moved
        // away only for the loop.
        auto first = init_registration(attempt++, base_url, client, params, info);
        const auto done = co_await std::move(first);
        // Returning here skips the second attempt and the loop too, so no periodic registration
        // runs after a start error.
        if (!done) co_return done.error();
    }
    {
        auto wait = pause(std::chrono::seconds(1));
        co_await std::move(wait);
    }
    {
        auto second = init_registration(attempt++, base_url, client, params, info);
        const auto done = co_await std::move(second);
        if (!done) co_return done.error();
    }
    {
        // The loop's first tick is due at once, so this pause is what keeps it apart from the
        // second attempt. With quick answers, registrations fall at about 0, 1 and 2 seconds, and
        // then once per cycle.
        auto wait = pause(std::chrono::seconds(1));
        co_await std::move(wait);
    }
    auto executor = co_await asio::this_coro::executor;
    auto loop = registry_cron_loop(std::move(info), std::move(base_url), cycle_seconds, std::move(client),
                                   std::move(params));
    // The loop is not awaited: success is returned while it goes on running on the same executor,
    // which must therefore keep running for the cycle to continue.
    log::spawn_detached(executor, std::move(loop));
    co_return Result<void, sys::SysError>{};
}

}  // namespace vrk::modules::mod_reg
