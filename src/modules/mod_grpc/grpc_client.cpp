/*
 * Probes the card-access service once at start-up, then keeps probing it on a fixed schedule and
 * replaces it when it stops answering. start_cron_sandbox makes the first probe and moves its
 * target, period and restart callbacks into sandbox_watchdog, a detached endless loop. Both probe
 * through get_sandbox_info, and the loop asks next_tick when to wake again. The schedule and the
 * record of whether the service has answered live in the watchdog's own frame, so nothing is
 * shared between tasks here.
 */
#include "modules/mod_grpc/grpc_client.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>

#include "core/log.hpp"
#include "core/span_executor.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/methods/info.hpp"

namespace vrk::modules::mod_grpc {

namespace asio = boost::asio;

namespace {

// Keeps the period inside what the clock can add up without overflowing.
constexpr std::uint64_t kLongestPeriod = 1'000'000'000;

}  // namespace

asio::awaitable<Result<void>> get_sandbox_info(std::string target_text) {
    const google::protobuf::Empty request;
    // The same limit goes in twice, in the call options and as the last argument of card_call.
    const CallOptions options{kInfoDeadline};
    Result<info::GoInfo> reply = co_await card_call(target_text, methods::info::G_Info_Service::getInfo, request,
                                                    VRKError::ReaderError, go_error::ignore,
                                                    options, kInfoDeadline);
    // The decoded reply is dropped but the error kind is kept, because the watchdog treats
    // SandboxConnectionError differently from other failures.
    if (!reply) co_return reply.error();
    co_return Result<void>();
}

asio::awaitable<void> start_cron_sandbox(std::string target_text, std::uint64_t seconds,
                                         SandboxRestart restart) {
    {
        // The span sits in its own block so that it closes before the watchdog is spawned;
        // otherwise it would still be open at the hand-over.
        log::Span span(kGrpcLogTarget, "start_cron_sandbox", log::Level::Info,
                       {{"seconds", std::to_string(seconds)}});
        // A thread sleep, not a timer: nothing else on this event loop runs meanwhile.
        std::this_thread::sleep_for(kStartupPause);
        // Whatever the answer, the watchdog takes over from here.
        const Result<void> ignored = co_await get_sandbox_info(target_text);
        (void)ignored;
        log::event(kGrpcLogTarget, log::Level::Debug, "grpc::check");
    }
    // The first probe received a copy of target_text, so the string is still whole and can be
    // moved here.
    auto executor = co_await asio::this_coro::executor;
    log::spawn_detached(executor, sandbox_watchdog(std::move(target_text), seconds, std::move(restart)));
}

asio::awaitable<void> sandbox_watchdog(std::string target_text, std::uint64_t seconds,
                                       SandboxRestart restart) {
    // The lower bound also protects next_tick, which divides by the period. At the upper bound,
    // 1e9 seconds is 1e18 nanoseconds, which still fits a signed 64-bit count.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, kLongestPeriod)));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    // Whether the service started last has answered: one that has may not
    // count as still starting.
    bool answered = false;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        // Taken before the probe and any restart, so time spent on those shows up as lateness of
        // the next tick, not of this one.
        const auto fired = std::chrono::steady_clock::now();

        // After a burst of card operations, between two ticks.
        detail::return_memory_after_burst();
        const Result<void> info = co_await get_sandbox_info(target_text);
        if (info) answered = true;
        // The order matters: error() is read only once the probe is known to have failed. A
        // timeout or a failed call does not pass this test and leads to a restart.
        const bool still_starting = !info && !answered && info.error() == VRKError::SandboxConnectionError &&
                                    restart.starting && restart.starting();
        if (still_starting) {
            log::event(kGrpcLogTarget, log::Level::Debug, "card-access service not listening yet: left to start");
        } else if (!info) {
            if (restart.end_sandbox) {
                // Asked before end_sandbox runs, while the answer still tells a process that ended
                // alone from one ended here.
                const bool ended_before = restart.ended_by_itself && restart.ended_by_itself();
                log::event(kGrpcLogTarget, log::Level::Info,
                           ended_before
                               ? "card-access service does not answer: the process this program started has ended"
                               : "card-access service does not answer: ending the process this program started");
                // This copy stays in the coroutine frame until the awaited task finishes, so
                // anything the callable captured outlives the await.
                auto end = restart.end_sandbox;
                const auto ended = co_await end();
                if (ended) {
                    log::event(kGrpcLogTarget, log::Level::Info, "card-access service process ended",
                               {{"pid", std::to_string(ended->first)}, {"how", log::quoted(ended->second)}});
                } else if (!ended_before) {
                    log::event(kGrpcLogTarget, log::Level::Info, "no card-access service process of ours is running");
                }
            }
            log::event(kGrpcLogTarget, log::Level::Info, "starting a new card-access service");
            try {
                if (restart.start_sandbox) restart.start_sandbox();
            } catch (const std::exception& e) {
                // The watchdog outlives a failed restart: the next pass tries again.
                log::event(kGrpcLogTarget, log::Level::Error, "sandbox restart failed",
                           {{"error", log::quoted(e.what())}});
            }
            // Reset even when the start threw, so the next refused connection is again judged by
            // restart.starting.
            answered = false;
            std::this_thread::sleep_for(restart.pause);
        }
        due = detail::next_tick(due, fired, period);
    }
}

namespace detail {

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point fired,
                                                std::chrono::steady_clock::duration period) {
    // With a period of 10 s, a tick due at 0 and fired at 25 is 25 late; 25 / 10 gives 2, plus 1
    // is 3, so the next is due at 30. Fired at exactly 20 it also gives 30, never a time already
    // reached.
    const auto late = fired > due ? fired - due : std::chrono::steady_clock::duration::zero();
    return due + period * (late / period + 1);
}

}  // namespace detail

}  // namespace vrk::modules::mod_grpc
