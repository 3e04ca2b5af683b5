/*
 * Drives work on a grid of ticks that stays fixed however long each run takes. run_ds_cycle clamps
 * the interval setting, builds a grid with a random start, then sleeps, runs and steps along it
 * until the setting changes. run_poll_cycle starts at once and keeps one grid for good. Both read
 * time only through a DsClock, and both wait for a run to end before sleeping again, so the runs
 * of one loop never overlap.
 */
#include "ds/ds_cycle.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "ds/ds_targets.hpp"

namespace vrk::ds {

namespace {

constexpr std::uint64_t kLongestCycleSeconds = 10ull * 366 * 24 * 3600;

void debug(const std::string& message) { log::event(kDsClientTarget, log::Level::Debug, message); }

}  // namespace

DsTimePoint SteadyDsClock::now() { return DsClockType::now(); }

// as_tuple hands over the timer's error code as a value, so an aborted wait resumes here instead
// of throwing.
boost::asio::awaitable<void> SteadyDsClock::sleep_until(DsTimePoint when) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, when);
    auto waiting = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto outcome = co_await std::move(waiting);
    static_cast<void>(outcome);
}

// The clamp comes before the cast, so a huge unsigned setting cannot turn into a negative
// interval. A setting of 0 gives 1 second.
std::chrono::seconds usable_cycle(std::uint64_t seconds) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(seconds, 1, kLongestCycleSeconds)));
}

DsTimePoint DsTickGrid::next_after(DsTimePoint previous, DsTimePoint now) const {
    const DsTimePoint next = previous + cycle;
    if (next > now) return next;
    // Whole intervals since `previous`, rounded down, plus one. With a tick at 1085 s, a cycle of
    // 60 s and now at 1210 s, 125 / 60 gives 2 and the next tick is 1265 s. The cycle must not be
    // zero.
    const auto periods_passed = (now - previous) / cycle;
    return previous + cycle * (periods_passed + 1);
}

DsTimePoint DsTickGrid::poll_next(DsTimePoint due, DsTimePoint taken) const {
    if (taken <= due + kPollSlack) return due + cycle;
    const auto periods_passed = (taken - due) / cycle;
    return due + cycle * (periods_passed + 1);
}

DsTickGrid make_tick_grid(DsTimePoint now, std::chrono::seconds cycle, std::uint64_t random_share) {
    return DsTickGrid{now + cycle + std::chrono::seconds(static_cast<std::int64_t>(random_share)), cycle};
}

std::uint64_t random_share_of(std::uint64_t cycle_seconds) {
    // Also keeps `cycle_seconds - 1` from wrapping round for 0.
    if (cycle_seconds <= 1) return 0;
    std::random_device seed;
    std::mt19937_64 generator(seed());
    std::uniform_int_distribution<std::uint64_t> share(0, cycle_seconds - 1);
    return share(generator);
}

std::string describe_duration(DsClockType::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.3fs", seconds);
    return text;
}

std::string describe_time_point(DsTimePoint point) {
    return "Instant { " + describe_duration(point.time_since_epoch()) + " }";
}

// The hooks live in the coroutine's own frame, but the clock is only pointed to: it must not be
// null and must outlive the task.
boost::asio::awaitable<void> run_ds_cycle(DsCycleHooks hooks) {
    DsClock& clock = *hooks.clock;
    for (;;) {
        // Build the timer for the interval of the settings store.
        const std::uint64_t cycle_setting = hooks.current_cycle();
        const std::chrono::seconds cycle = usable_cycle(cycle_setting);
        debug("DS sync wait_time init " + std::to_string(cycle.count()) + " seconds");
        const std::uint64_t share = hooks.random_share(static_cast<std::uint64_t>(cycle.count()));
        const DsTimePoint built = clock.now();
        const DsTickGrid grid = make_tick_grid(built, cycle, share);
        DsTimePoint last_end = built;
        debug("Set random start time for DS sync ==> " + describe_time_point(grid.start));

        DsTimePoint tick = grid.start;
        for (;;) {
            auto waiting = clock.sleep_until(tick);
            co_await std::move(waiting);
            debug("Time passed after last DS sync ==> " + describe_duration(clock.now() - last_end));
            auto running = hooks.run();
            co_await std::move(running);
            last_end = clock.now();
            debug("DS sync done: " + describe_time_point(last_end));
            // The interval is compared only here, after a run.
            if (hooks.current_cycle() != cycle_setting) break;
            tick = grid.next_after(tick, clock.now());
        }
    }
}

boost::asio::awaitable<void> run_poll_cycle(DsClock& clock, std::chrono::seconds cycle,
                                            std::function<boost::asio::awaitable<void>()> run) {
    const DsTickGrid grid = make_poll_grid(clock.now(), cycle);
    DsTimePoint due = grid.start;
    for (;;) {
        auto waiting = clock.sleep_until(due);
        co_await std::move(waiting);
        // The next tick is fixed before the run starts. With a cycle of 10 s, a tick taken on time
        // at 100 s sets 110 s; if the run lasts until 125 s, the next sleep ends at once and that
        // late tick sets 130 s.
        due = grid.poll_next(due, clock.now());
        auto running = run();
        co_await std::move(running);
    }
}

}  // namespace vrk::ds
