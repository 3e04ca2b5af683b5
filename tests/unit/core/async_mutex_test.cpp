/*
 * Checks a mutex whose lock() suspends the calling coroutine instead of blocking its thread, and
 * whose ownership lives in a movable guard. The tests spawn coroutines either on an io_context
 * that the test thread drives itself or on Worker threads, then compare what the coroutines
 * recorded with the expected order. Steps are sequenced by watching the mutex's waiter count
 * through until_waiting rather than by sleeping for a guessed time. Where Failures is the
 * completion handler, it collects escaped exceptions for a check at the end. Waits are bounded by
 * kHangGuard where a lost wake-up would otherwise hang the run.
 */
#include "core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/signal.hpp"

namespace {

namespace asio = boost::asio;
using vrk::core::AsyncMutex;
using namespace std::chrono_literals;



// Records an exception escaping a spawned coroutine.
struct Failures {
    // Handlers may run on several worker threads at once, so the message list needs its own lock.
    std::mutex mutex;
    std::vector<std::string> messages;
    // The returned handler captures this, so the Failures object must outlive each coroutine
    // spawned with it.
    auto handler() {
        return [this](std::exception_ptr e) {
            // co_spawn passes a null exception_ptr when the coroutine ended normally.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::lock_guard lock(mutex);
                messages.emplace_back(ex.what());
            }
        };
    }
    bool empty() {
        std::lock_guard lock(mutex);
        return messages.empty();
    }
};

// An event loop on a thread of its own, like one server worker.
class Worker {
public:
    // Members are built in declaration order: context, then the work guard, then the thread. The
    // guard must exist before run() starts, or run() would find no work and return before a test
    // spawned anything.
    Worker() : work_(asio::make_work_guard(context)), thread_([this] { context.run(); }) {}
    ~Worker() {
        // Stopping makes run() return even with coroutines still suspended. The join then ensures
        // no handler is running when the members are destroyed, the context last, along with the
        // frames it still holds.
        work_.reset();
        context.stop();
        thread_.join();
    }
    std::thread::id id() const { return thread_.get_id(); }

    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Polls (on the calling coroutine's executor) until the mutex has exactly `n`
// waiters.
asio::awaitable<void> until_waiting(const AsyncMutex& mutex, std::size_t n) {
    // Waiting on a timer suspends only this coroutine, so others on the same loop can go on to
    // join or leave the queue meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The match is exact and sampled about once a millisecond, so a count that only passes through
    // n can be missed. Callers arrange for the count to stay at n until it is seen. If it already
    // matches, there is no suspension at all.
    while (mutex.waiting() != n) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Gives false on a timeout instead of blocking for good, so a lost wake-up shows up as a failed
// assertion.
bool wait_future(std::future<void>& f) { return f.wait_for(vrk::test::kHangGuard) == std::future_status::ready; }

TEST(AsyncMutexTryLock, TakesFreeLockAndRefusesHeldOne) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_lock());
    EXPECT_TRUE(mutex.is_locked());
    // A refused attempt yields an empty optional; it neither waits nor disturbs the current owner.
    EXPECT_FALSE(mutex.try_lock().has_value());

    // The optional stays engaged after the move, but the guard inside it no longer owns the lock.
    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    first.reset();  // destroying the moved-from guard releases nothing
    EXPECT_TRUE(mutex.is_locked());

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_FALSE(mutex.is_locked());
    moved.unlock();  // harmless twice
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_FALSE(mutex.is_locked());  // the temporary guard released at once
}

TEST(AsyncMutexTryLock, MoveAssignmentReleasesWhatTheTargetHeld) {
    AsyncMutex a;
    AsyncMutex b;
    auto guard_a = a.try_lock();
    auto guard_b = b.try_lock();
    ASSERT_TRUE(guard_a && guard_b);
    *guard_a = std::move(*guard_b);
    // The target has to let go of a before it takes over b. Afterwards one guard owns b alone,
    // which is why resetting guard_a below frees b.
    EXPECT_FALSE(a.is_locked());
    EXPECT_TRUE(b.is_locked());
    guard_a.reset();
    EXPECT_FALSE(b.is_locked());
}

TEST(AsyncMutexTryLock, GuardMayOutliveTheMutex) {
    std::optional<AsyncMutex::Guard> guard;
    {
        AsyncMutex mutex;
        guard = mutex.try_lock();
    }
    ASSERT_TRUE(guard.has_value());
    guard.reset();  // releases into the shared state, no use after free
}

// One worker, one thread: while one coroutine holds the lock and is suspended,
// a second waits for the lock and a third still gets its work done.
TEST(AsyncMutexSingleWorker, HolderSuspendedOthersKeepRunning) {
    asio::io_context context;
    AsyncMutex mutex;
    // Lets the third coroutine decide when the holder goes on, which keeps the holder suspended
    // while it owns the lock.
    vrk::test::Signal release(context.get_executor());
    std::vector<std::string> events;
    Failures failures;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        events.push_back("holder locked");
        co_await release.wait();
        events.push_back("holder releases");
    }, failures.handler());

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        events.push_back("waiter locked");
    }, failures.handler());

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // A count of 1 proves that the second coroutine is queued behind the suspended holder.
        co_await until_waiting(mutex, 1);
        events.push_back("other work done");
        release.fire();
    }, failures.handler());

    // Returns as soon as the loop runs out of work; the guard time is only the upper limit.
    context.run_for(vrk::test::kHangGuard);
    EXPECT_TRUE(failures.empty());
    // "other work done" standing between the two holder events shows that the loop ran while the
    // lock was held. "waiter locked" comes last because the holder's guard is released only when
    // its coroutine ends.
    EXPECT_EQ(events, (std::vector<std::string>{"holder locked", "other work done",
                                                "holder releases", "waiter locked"}));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexWorkers, WaiterResumesOnItsOwnThread) {
    AsyncMutex mutex;
    std::promise<void> holder_locked;
    std::promise<void> done;
    // Written on a worker thread and read on the test thread, hence atomic.
    std::atomic<bool> on_own_thread{false};
    std::atomic<bool> released_first{false};
    std::atomic<bool> holder_released{false};
    Failures failures;
    // Declared last: joined before anything the coroutines touch goes away.
    Worker holder_worker;
    Worker waiter_worker;

    asio::co_spawn(holder_worker.context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        holder_locked.set_value();
        co_await until_waiting(mutex, 1);
        // Set before unlock(), so a waiter that gets the lock by a proper hand-over must see true.
        holder_released = true;
        guard.unlock();
    }, failures.handler());
    // The waiter is spawned only after the lock is taken. Otherwise it could lock first, and the
    // holder would wait for a queue of one that never forms.
    holder_locked.get_future().wait();

    const auto waiter_thread = waiter_worker.id();
    asio::co_spawn(waiter_worker.context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        // The unlock happens on the holder's thread, so this fails if the waiter is resumed
        // directly inside unlock().
        on_own_thread = std::this_thread::get_id() == waiter_thread;
        released_first = holder_released.load();
        done.set_value();
    }, failures.handler());

    auto finished = done.get_future();
    ASSERT_TRUE(wait_future(finished));
    EXPECT_TRUE(on_own_thread);
    EXPECT_TRUE(released_first);
    EXPECT_TRUE(failures.empty());
}

// Waiters from two workers, queued one by one, get the lock in arrival order.
TEST(AsyncMutexWorkers, WaitersAreServedFirstComeFirstServed) {
    AsyncMutex mutex;
    std::mutex order_mutex;
    std::vector<int> order;
    std::promise<void> all_done;
    std::promise<void> queued[3];
    std::atomic<int> remaining{3};
    Failures failures;
    // Declared after the state that the coroutines use, so an early return from a failed ASSERT
    // joins the threads while that state still exists.
    Worker workers[2];

    // Taken on the test thread, so that all three coroutines have to queue.
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    for (int i = 0; i < 3; ++i) {
        // Waiters 0 and 2 run on the first worker and waiter 1 on the second, so the order has to
        // hold across threads.
        auto& worker = workers[i % 2];
        asio::co_spawn(worker.context, [&, i]() -> asio::awaitable<void> {
            {
                // The inner block releases the guard before the countdown below. When all_done is
                // set, the last guard is gone and the mutex can be checked as free.
                auto guard = co_await mutex.lock();
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            }
            if (--remaining == 0) all_done.set_value();
        }, failures.handler());
        // Let this waiter join the queue before the next one is started.
        asio::co_spawn(workers[0].context, [&, i]() -> asio::awaitable<void> {
            // Waiter i is the (i + 1)th in the queue: for i = 2 this waits for a count of 3. The
            // held lock keeps the count from falling.
            co_await until_waiting(mutex, static_cast<std::size_t>(i) + 1);
            queued[i].set_value();
        }, failures.handler());
        auto f = queued[i].get_future();
        ASSERT_TRUE(wait_future(f));
    }
    // Starts the chain: waiter 0 gets the lock, and each release then serves the next one.
    holder.reset();

    auto finished = all_done.get_future();
    ASSERT_TRUE(wait_future(finished));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(mutex.is_locked());
}

// Many coroutines on several workers hammer one counter under the lock.
TEST(AsyncMutexWorkers, ExcludesAcrossThreads) {
    AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    // These plain variables are also touched only under the lock. The test thread reads them after
    // the future is ready, which orders the reads after the coroutines' writes.
    int inside = 0;
    bool overlapped = false;
    std::atomic<int> remaining{30};
    std::promise<void> all_done;
    Failures failures;
    Worker workers[3];

    for (int i = 0; i < 30; ++i) {
        asio::co_spawn(workers[i % 3].context, [&]() -> asio::awaitable<void> {
            for (int k = 0; k < 20; ++k) {
                auto guard = co_await mutex.lock();
                // A lone owner raises the value from 0 to 1; a second owner inside at the same
                // time would see 2.
                if (++inside != 1) overlapped = true;
                // Yield while holding the lock so others really queue up.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                ++counter;
                --inside;
            }
            if (--remaining == 0) all_done.set_value();
        }, failures.handler());
    }
    auto finished = all_done.get_future();
    ASSERT_TRUE(wait_future(finished));
    EXPECT_FALSE(overlapped);
    // 30 coroutines times 20 rounds each; a lost update would leave less.
    EXPECT_EQ(counter, 600);
    EXPECT_TRUE(failures.empty());
}

TEST(AsyncMutexCancel, CancelledWaiterLeavesQueueAndNextIsServed) {
    asio::io_context context;
    AsyncMutex mutex;
    asio::cancellation_signal cancel;
    std::vector<std::string> events;
    Failures failures;

    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        try {
            auto guard = co_await mutex.lock();
            events.push_back("cancelled waiter locked");
        } catch (const boost::system::system_error& e) {
            // The lock wait reports cancellation as an exception, so no guard exists on this path
            // and there is nothing to release.
            if (e.code() == asio::error::operation_aborted) events.push_back("aborted");
        }
    }, asio::bind_cancellation_slot(cancel.slot(), failures.handler()));

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        events.push_back("second locked");
    }, failures.handler());

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        co_await until_waiting(mutex, 2);
        // Coroutines started by co_spawn react only to terminal cancellation by default, hence
        // this type.
        cancel.emit(asio::cancellation_type::terminal);  // may be delivered later
        co_await until_waiting(mutex, 1);
        events.push_back("queue " + std::to_string(mutex.waiting()));
        // The lock is released only after the cancelled waiter has left the queue, so it can go to
        // nobody but the second one.
        holder.reset();
    }, failures.handler());

    context.run_for(vrk::test::kHangGuard);
    EXPECT_TRUE(failures.empty());
    // "queue 1" comes before "aborted": the waiter leaves the count before its coroutine resumes
    // in the catch branch.
    EXPECT_EQ(events, (std::vector<std::string>{"queue 1", "aborted", "second locked"}));
    EXPECT_FALSE(mutex.is_locked());
}

// A waiter whose event loop is destroyed while it waits is dropped; it never
// receives the lock, and the lock is free once the holder leaves.
TEST(AsyncMutexLifetime, WaiterOfDestroyedLoopIsDropped) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    auto marker = std::make_shared<int>(0);
    // The coroutine takes over the only shared_ptr, so this weak_ptr expires exactly when its
    // state is destroyed.
    std::weak_ptr<int> frame_alive = marker;

    auto context = std::make_unique<asio::io_context>();
    asio::co_spawn(*context, [&mutex, marker = std::move(marker)]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        ADD_FAILURE() << "a waiter of a destroyed loop got the lock";
    }, asio::detached);
    while (mutex.waiting() == 0) context->run_one_for(vrk::test::kHangGuard);
    ASSERT_EQ(mutex.waiting(), 1u);

    // Destroying the loop destroys the suspended frame, which has to take its entry out of the
    // queue while the lock stays with the holder.
    context.reset();
    EXPECT_TRUE(frame_alive.expired());
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.is_locked());
    holder.reset();
    EXPECT_FALSE(mutex.is_locked());
}

// The lock was handed to a waiter, but its loop is destroyed before the waiter
// runs again: the hand-over is dropped and with it the lock.
TEST(AsyncMutexLifetime, HandOverToDestroyedLoopReleases) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());

    auto context = std::make_unique<asio::io_context>();
    asio::co_spawn(*context, [&mutex]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        ADD_FAILURE() << "the loop never runs again";
    }, asio::detached);
    while (mutex.waiting() == 0) context->run_one_for(vrk::test::kHangGuard);

    holder.reset();  // hands over: still locked, completion queued on `context`
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_EQ(mutex.waiting(), 0u);

    // The queued completion owns the lock by now. Destroying it unrun must release the lock, or
    // the mutex would stay locked for good.
    context.reset();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexLifetime, DestroyingMutexAbortsWaiters) {
    asio::io_context context;
    auto mutex = std::make_unique<AsyncMutex>();
    auto holder = mutex->try_lock();
    ASSERT_TRUE(holder.has_value());
    std::string outcome;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        try {
            auto guard = co_await mutex->lock();
            outcome = "locked";
        } catch (const boost::system::system_error& e) {
            outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
    }, asio::detached);
    while (mutex->waiting() == 0) context.run_one_for(vrk::test::kHangGuard);

    // The waiter is completed with operation_aborted, but its coroutine sees that only when the
    // loop runs on the next line.
    mutex.reset();
    context.run_for(vrk::test::kHangGuard);
    EXPECT_EQ(outcome, "aborted");
    holder.reset();  // the holder's guard still works after the mutex is gone
}

}  // namespace
