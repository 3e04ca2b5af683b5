// The card-access service's health: the information call, the start-up check
// and the watchdog that starts a new service when the old one stops answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::modules::mod_grpc {

// Bound on the information call (connect step and call), so a service that
// accepts connections but never answers is still restarted.
inline constexpr std::chrono::milliseconds kInfoDeadline{5000};
// Thread sleep of start_cron_sandbox before its one information call.
inline constexpr std::chrono::milliseconds kStartupPause{750};

// Asks the service for its information (the reply is decoded, never examined).
// SandboxConnectionError when no connection could be opened, ReaderError when
// the call failed in any way; nothing is logged.
boost::asio::awaitable<Result<void>> get_sandbox_info(std::string target_text);

// How the watchdog starts a new card-access service.
struct SandboxRestart {
    // Starts a new service process from the start-up settings (a fresh copy per
    // call). It logs its own messages and, when the process cannot be created,
    // decides itself whether the program ends.
    std::function<void()> start_sandbox;
    // Thread sleep after each restart.
    std::chrono::milliseconds pause{1000};
    // Ends the service process this program started, when it still runs, so
    // a service that is alive but silent frees its port for the new one. It
    // must not hold the event loop for long. Answers the ended process's id
    // and how it ended ("SIGTERM", "SIGKILL", ...); nothing when no process of
    // ours was running. Empty: the watchdog only starts.
    std::function<boost::asio::awaitable<std::optional<std::pair<std::uint32_t, std::string>>>()> end_sandbox{};
    // Whether the process this program started last has ended by itself (it
    // could not listen, say): the watchdog then says so instead of saying it
    // ends it. Empty: taken as still running.
    std::function<bool()> ended_by_itself{};
    // Whether the process this program started last is still in its start:
    // it runs and was started less than a start allowance ago. A pass that
    // finds nobody listening then leaves it to start (a slow start on a busy
    // machine is no silence), so it is not ended before it could listen.
    // Empty: never.
    std::function<bool()> starting{};
};

// The start-up check, awaited on the main event loop right after the service is
// launched: sleeps the thread 750 ms, asks the service once (the answer is
// ignored), logs "grpc::check" at DEBUG, then spawns sandbox_watchdog as a
// detached task on the calling coroutine's executor. Runs in the span
// start_cron_sandbox{seconds=...}.
boost::asio::awaitable<void> start_cron_sandbox(std::string target_text, std::uint64_t seconds,
                                                SandboxRestart restart);

// Never returns: every `seconds` (first tick at once; late ticks are not caught
// up) asks the service for its information and, on any failure, awaits
// restart.end_sandbox, calls restart.start_sandbox (logging both steps at INFO)
// and sleeps the thread for restart.pause; a refused connection to a service
// still starting (restart.starting) waits for the next tick. A period of 0
// is taken as 1 second.
boost::asio::awaitable<void> sandbox_watchdog(std::string target_text, std::uint64_t seconds,
                                              SandboxRestart restart);

namespace detail {
// The watchdog's schedule: given the tick that was due at `due` and fired at
// `fired` (not before `due`), the next tick is the first multiple of `period`
// after `due` that lies after `fired`, so at most one late tick ever fires and
// the ticks stay on the first schedule.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point fired,
                                                std::chrono::steady_clock::duration period);
}  // namespace detail

}  // namespace vrk::modules::mod_grpc
