// The timing of the periodic DS task: a grid of ticks, the first one an
// interval plus a random share of an interval after the timer is built, then
// one per interval; a tick taken late drops the ticks it missed. The clock,
// the random share and the run are hooks, so the arithmetic is tested on a
// clock that only moves when the test says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vrk::ds {

using DsClockType = std::chrono::steady_clock;
using DsTimePoint = DsClockType::time_point;

// What the periodic task waits on.
class DsClock {
public:
    virtual ~DsClock() = default;
    virtual DsTimePoint now() = 0;
    // Resumes at `when` (at once when it has passed).
    virtual boost::asio::awaitable<void> sleep_until(DsTimePoint when) = 0;
};

// The monotonic clock, waited on by a timer of the awaiting coroutine's executor.
class SteadyDsClock final : public DsClock {
public:
    DsTimePoint now() override;
    boost::asio::awaitable<void> sleep_until(DsTimePoint when) override;
};

// The interval the timer uses for a setting: at least 1 second (a period of 0
// cannot drive a timer), at most ten years (the start point stays on the clock).
std::chrono::seconds usable_cycle(std::uint64_t seconds);

// One timer's ticks: at `start`, then at start + k * cycle.
struct DsTickGrid {
    DsTimePoint start;
    std::chrono::seconds cycle;

    // The tick that follows the tick at `previous` for a task ready again at
    // `now`: the next grid point, or, when that has passed, the first grid
    // point after `now` (missed ticks are dropped, never caught up in a burst).
    DsTimePoint next_after(DsTimePoint previous, DsTimePoint now) const;

    // The poll's rule, decided when the tick due at `due` is taken at `taken`:
    // taken on time (up to kPollSlack late), the next tick is the next grid
    // point; taken later (it was overdue and ran at once), the ticks it missed
    // are dropped and the next one is the first grid point after `taken`.
    DsTimePoint poll_next(DsTimePoint due, DsTimePoint taken) const;
};

// How late a poll tick may be taken and keep its schedule.
inline constexpr std::chrono::milliseconds kPollSlack{5};

// The grid of the poll timer built at `now`: its first tick is due at once.
inline DsTickGrid make_poll_grid(DsTimePoint now, std::chrono::seconds cycle) { return DsTickGrid{now, cycle}; }

// The grid of a timer built at `now`: start = now + cycle + random_share seconds.
DsTickGrid make_tick_grid(DsTimePoint now, std::chrono::seconds cycle, std::uint64_t random_share);

// A whole number of seconds drawn uniformly from 0 to cycle - 1 by a
// generator seeded from the operating system.
std::uint64_t random_share_of(std::uint64_t cycle_seconds);

// What the periodic task reads and does.
struct DsCycleHooks {
    DsClock* clock = nullptr;
    std::function<std::uint64_t()> current_cycle;                     // the settings-store interval
    std::function<std::uint64_t(std::uint64_t)> random_share;         // 0 <= share < cycle
    std::function<boost::asio::awaitable<void>()> run;                // one use-case run
};

// The periodic task: builds a timer for the current interval, runs at every
// tick, and after a run whose interval setting changed builds a new timer
// (new random start counted from then). Runs until its coroutine is dropped.
boost::asio::awaitable<void> run_ds_cycle(DsCycleHooks hooks);

// A poll timer's task: runs `run` at every tick of make_poll_grid(now, cycle)
// and waits for it before it waits for the next tick (DsTickGrid::poll_next).
// Runs until its coroutine is dropped.
boost::asio::awaitable<void> run_poll_cycle(DsClock& clock, std::chrono::seconds cycle,
                                            std::function<boost::asio::awaitable<void>()> run);

// The diagnostic forms of the DEBUG lines: seconds on the monotonic clock.
std::string describe_time_point(DsTimePoint point);
std::string describe_duration(DsClockType::duration duration);

}  // namespace vrk::ds
