// The timing of the periodic DS task on a clock that moves only when a wait
// or a run moves it: the first tick, the grid, dropped ticks, and the timer
// rebuilt after a run that brought a new interval.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <vector>

#include "ds/ds_cycle.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace std::chrono_literals;
using vrk::ds::DsTimePoint;
using std::chrono::seconds;

// Time stands still except when the task sleeps (it jumps to the wake-up) or
// a run says how long it took.
class FakeClock final : public vrk::ds::DsClock {
public:
    DsTimePoint now() override { return now_; }
    boost::asio::awaitable<void> sleep_until(DsTimePoint when) override {
        if (when > now_) now_ = when;
        co_return;
    }
    void advance(std::chrono::seconds by) { now_ += by; }
    DsTimePoint origin() const { return origin_; }

private:
    DsTimePoint origin_ = DsTimePoint{} + 1000s;
    DsTimePoint now_ = origin_;
};

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("enough runs") {}
};

// Drives the task for `runs` runs; a run's duration and interval changes come
// from `on_run(index)`. Answers the moments (seconds after the clock's
// origin) at which each run started.
struct Driver {
    FakeClock clock;
    std::uint64_t cycle = 10;
    std::uint64_t share = 0;
    std::vector<std::uint64_t> shares_asked_for;  // the cycle each new timer drew for
    std::function<void(std::size_t)> on_run = [](std::size_t) {};

    std::vector<long long> starts(std::size_t runs) {
        std::vector<long long> at;
        vrk::ds::DsCycleHooks hooks;
        hooks.clock = &clock;
        hooks.current_cycle = [this] { return cycle; };
        hooks.random_share = [this](std::uint64_t c) {
            shares_asked_for.push_back(c);
            return share;
        };
        hooks.run = [&]() -> boost::asio::awaitable<void> {
            at.push_back(std::chrono::duration_cast<seconds>(clock.now() - clock.origin()).count());
            if (at.size() > runs) throw Stop();
            on_run(at.size() - 1);
            co_return;
        };
        const auto wrapped = [](vrk::ds::DsCycleHooks h) -> boost::asio::awaitable<bool> {
            auto task = vrk::ds::run_ds_cycle(std::move(h));
            co_await std::move(task);
            co_return true;
        };
        EXPECT_THROW(vrk::test::run_awaitable(wrapped(std::move(hooks))), Stop);
        at.pop_back();
        return at;
    }
};

TEST(DsCycle, FirstTickIsOneIntervalPlusTheRandomShareThenOnePerInterval) {
    const struct {
        std::uint64_t cycle, share;
        std::vector<long long> starts;
    } cases[] = {
        {10, 0, {10, 20, 30}},
        {10, 9, {19, 29, 39}},
        {1, 0, {1, 2, 3}},  // an interval of 1 s: exactly 1 s after the timer was built
        {3, 2, {5, 8, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cycle);
        Driver d;
        d.cycle = c.cycle;
        d.share = c.share;
        EXPECT_EQ(d.starts(3), c.starts);
        EXPECT_EQ(d.shares_asked_for, std::vector<std::uint64_t>{c.cycle});
    }
}

TEST(DsCycle, TheRandomShareIsUniformOverTheWholeSecondsOfAnInterval) {
    EXPECT_EQ(vrk::ds::random_share_of(1), 0u);
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t share = vrk::ds::random_share_of(5);
        ASSERT_LT(share, 5u);
        seen.insert(share);
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(DsCycle, ALongRunDropsTheTicksItMissed) {
    const struct {
        const char* what;
        std::vector<long long> run_seconds;  // by run
        std::vector<long long> starts;
    } cases[] = {
        {"outlasts two periods", {25, 0, 0}, {10, 40, 50}},
        {"ends exactly on a grid point", {10, 0, 0}, {10, 30, 40}},
        {"shorter than a period", {9, 9, 0}, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        const std::vector<long long> durations = c.run_seconds;
        d.on_run = [&](std::size_t i) { d.clock.advance(seconds(durations.at(i))); };
        EXPECT_EQ(d.starts(3), c.starts);
    }
}

TEST(DsCycle, ANewIntervalRebuildsTheTimerAfterTheRun) {
    Driver d;
    d.share = 1;
    // Run 0 brings 3 s and lasts 2 s; run 2 brings the same value again.
    d.on_run = [&](std::size_t i) {
        if (i == 0) {
            d.cycle = 3;
            d.clock.advance(2s);
        }
        if (i == 2) d.cycle = 3;
    };
    // Timer 1: 10 + 1. Run 0 ends at 13; timer 2 built then: 13 + 3 + 1 = 17, then every 3 s.
    EXPECT_EQ(d.starts(4), (std::vector<long long>{11, 17, 20, 23}));
    EXPECT_EQ(d.shares_asked_for, (std::vector<std::uint64_t>{10, 3}));
}

TEST(DsCycle, UnusableIntervalsAreBoundedForTheTimer) {
    const struct {
        std::uint64_t setting;
        long long used;
    } cases[] = {
        {0, 1}, {1, 1}, {60, 60}, {28800, 28800},
        {UINT64_MAX, 10LL * 366 * 24 * 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(vrk::ds::usable_cycle(c.setting).count(), c.used) << c.setting;

    // A DS interval of zero seconds still ticks, once a second.
    Driver d;
    d.cycle = 0;
    EXPECT_EQ(d.starts(3), (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(d.shares_asked_for, std::vector<std::uint64_t>{1});
}

TEST(DsCycle, GridArithmetic) {
    const DsTimePoint t0 = DsTimePoint{} + 100s;
    const vrk::ds::DsTickGrid grid = vrk::ds::make_tick_grid(t0, 10s, 4);
    EXPECT_EQ(grid.start, t0 + 14s);
    const struct {
        long long previous, now, next;
    } cases[] = {
        {14, 14, 24}, {14, 23, 24}, {14, 24, 34}, {14, 25, 34}, {14, 63, 64}, {14, 64, 74},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grid.next_after(t0 + seconds(c.previous), t0 + seconds(c.now)), t0 + seconds(c.next))
            << c.previous << " " << c.now;
}

// The poll's timer: first tick at once, an overdue tick at once, the ticks it
// missed dropped, the grid kept (a tick up to 5 ms late changes nothing).
TEST(PollCycle, GridRule) {
    using std::chrono::milliseconds;
    const DsTimePoint t0 = DsTimePoint{} + 100s;
    const vrk::ds::DsTickGrid grid = vrk::ds::make_poll_grid(t0, 5s);
    EXPECT_EQ(grid.start, t0);
    const struct {
        long long due_ms, taken_ms, next_ms;
    } cases[] = {
        {0, 0, 5000},        {0, 5, 5000},         {0, 6, 5000},  // 6 ms late: the next grid point after it
        {5000, 5004, 10000}, {5000, 5005, 10000},  {5000, 5006, 10000},
        {5000, 12000, 15000}, {5000, 14999, 15000}, {5000, 15000, 20000}, {5000, 15001, 20000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grid.poll_next(t0 + milliseconds(c.due_ms), t0 + milliseconds(c.taken_ms)), t0 + milliseconds(c.next_ms))
            << c.due_ms << " " << c.taken_ms;
}

TEST(PollCycle, PassesStartOnTheGridAndNeverInABurst) {
    const struct {
        const char* name;
        std::vector<long long> durations;  // seconds each pass takes
        std::vector<long long> starts;     // seconds after the timer was built
    } cases[] = {
        {"short passes", {0, 1, 4, 0}, {0, 5, 10, 15}},
        {"a 12 s first pass: the overdue 5 runs at 12, 10 is dropped", {12, 1, 0}, {0, 12, 15}},
        {"the overdue pass is long too", {12, 4, 0}, {0, 12, 16}},
        {"exactly one period", {5, 5, 0}, {0, 5, 10}},
        {"many periods missed", {31, 0, 0}, {0, 31, 35}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        std::vector<long long> at;
        auto run = [&]() -> boost::asio::awaitable<void> {
            at.push_back(std::chrono::duration_cast<seconds>(clock.now() - clock.origin()).count());
            if (at.size() > c.durations.size()) throw Stop();
            clock.advance(seconds(c.durations[at.size() - 1]));
            co_return;
        };
        const auto wrapped = [&]() -> boost::asio::awaitable<bool> {
            auto task = vrk::ds::run_poll_cycle(clock, 5s, run);
            co_await std::move(task);
            co_return true;
        };
        EXPECT_THROW(vrk::test::run_awaitable(wrapped()), Stop);
        at.pop_back();
        EXPECT_EQ(at, c.starts);
    }
}

}  // namespace
