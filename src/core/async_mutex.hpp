// An asynchronous mutual-exclusion lock for coroutines that run on several
// event loops at once.
//
// `co_await m.lock()` suspends the calling coroutine while another holder has
// the lock; the thread that runs it keeps serving its other work. Waiters are
// served first come, first served. When the holder releases, the lock passes
// directly to the oldest waiter, which resumes on its own executor (the one it
// was running on when it called lock()), never on the releasing thread.
//
// Ownership is carried by a movable guard; destroying the guard or calling
// `unlock()` releases. A waiter whose coroutine is cancelled (per-operation
// cancellation) leaves the queue and its lock() throws
// boost::system::system_error with operation_aborted. A waiter that is
// destroyed without ever resuming (its event loop is shut down) never keeps the
// lock: the hand-over is carried by a guard, so dropping it releases.
//
// A guard may outlive the mutex object; the shared state lives until the last
// guard is gone. Destroying a mutex with waiters completes them with
// operation_aborted.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vrk::core {

namespace detail {
struct AsyncMutexState;
struct AsyncMutexAccess;
}  // namespace detail

class AsyncMutex {
public:
    class Guard {
    public:
        // An empty guard that owns nothing.
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Releases the lock now; afterwards the guard is empty. Harmless on an
        // empty guard.
        void unlock() noexcept;

        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend struct detail::AsyncMutexAccess;
        explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) noexcept
            : state_(std::move(state)) {}

        std::shared_ptr<detail::AsyncMutexState> state_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock without blocking the calling thread. Throws
    // boost::system::system_error(operation_aborted) when the wait is
    // cancelled or the mutex is destroyed while waiting.
    boost::asio::awaitable<Guard> lock();

    // Takes the lock when it is free right now (no waiter can be passed over:
    // the lock is only free when nobody waits).
    std::optional<Guard> try_lock();

    // A snapshot, for diagnostics and tests.
    bool is_locked() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace vrk::core
