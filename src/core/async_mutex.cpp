#include "core/async_mutex.hpp"

#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrk::core {

namespace asio = boost::asio;
// Note: Boost 1.81's any_completion_handler move assignment recurses without
// end (it wraps the source in a new handler); only move construction and
// swap() are used here.
using Handler = asio::any_completion_handler<void(boost::system::error_code, AsyncMutex::Guard)>;

namespace detail {

struct Waiter;

struct AsyncMutexState {
    std::mutex mutex;
    bool locked = false;
    // Oldest first. Only waiters that still wait are here; `Waiter::queued`
    // mirrors membership. Both are guarded by `mutex`.
    std::list<std::shared_ptr<Waiter>> queue;
};

struct Waiter {
    std::weak_ptr<AsyncMutexState> state;
    Handler handler;
    // The waiter's executor, holding its event loop's work count up while the
    // waiter is queued, so the loop does not run out of work under it.
    asio::any_io_executor work;
    bool queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

struct AsyncMutexAccess {
    static AsyncMutex::Guard make_guard(std::shared_ptr<AsyncMutexState> state) {
        return AsyncMutex::Guard(std::move(state));
    }
};

}  // namespace detail

namespace {

using detail::AsyncMutexState;
using detail::Waiter;

// Completes a wait on the waiter's own executor (`work` is the handler's
// associated executor, taken at initiation), never inline. The guard
// travels with the completion: if the completion is dropped without running
// (its event loop shut down), the guard's destruction releases the lock.
void complete(Handler handler, asio::any_io_executor work, boost::system::error_code ec,
              AsyncMutex::Guard guard) {
    auto executor = work;
    asio::post(executor, [handler = std::move(handler), work = std::move(work), ec,
                          guard = std::move(guard)]() mutable {
        // Runs on the waiter's own executor, the only place its cancellation
        // slot may be touched.
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(guard));
    });
}

// Takes a waiter out of the queue; the caller holds the state's mutex.
void dequeue_locked(AsyncMutexState& state, Waiter& waiter, Handler& handler,
                    asio::any_io_executor& work) {
    state.queue.erase(waiter.position);
    waiter.queued = false;
    handler.swap(waiter.handler);
    work = std::move(waiter.work);
}

void release(const std::shared_ptr<AsyncMutexState>& state) noexcept {
    Handler handler;
    asio::any_io_executor work;
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty()) {
            state->locked = false;
            return;
        }
        auto next = state->queue.front();
        dequeue_locked(*state, *next, handler, work);
    }
    // The lock stays taken: ownership passes straight to the oldest waiter.
    complete(std::move(handler), std::move(work), {},
             detail::AsyncMutexAccess::make_guard(state));
}

// Installed in a waiter's cancellation slot.
struct CancelWait {
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        auto w = waiter.lock();
        if (!w) return;
        auto state = w->state.lock();
        if (!state) return;
        Handler handler;
        asio::any_io_executor work;
        {
            std::lock_guard lock(state->mutex);
            if (!w->queued) return;  // already handed the lock, or gone
            dequeue_locked(*state, *w, handler, work);
        }
        complete(std::move(handler), std::move(work), asio::error::operation_aborted, {});
    }
};

// One per event loop that ever had a waiter. When the loop shuts down (its
// io_context is destroyed) the waiters from it still in a queue are dropped,
// so no mutex is left holding work on, or posting to, a dead loop.
class WaiterRegistry : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static inline asio::execution_context::id id;

    explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
        waiters_.push_back(waiter);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<Waiter>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(waiters_);
        }
        for (auto& weak : waiters) {
            auto w = weak.lock();
            if (!w) continue;
            auto state = w->state.lock();
            if (!state) continue;
            Handler handler;
            asio::any_io_executor work;
            {
                std::lock_guard lock(state->mutex);
                if (!w->queued) continue;
                dequeue_locked(*state, *w, handler, work);
            }
            // Destroys the suspended coroutine; it never held the lock.
            handler = nullptr;
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

struct LockInitiation {
    std::shared_ptr<AsyncMutexState> state;

    template <class CompletionHandler>
    void operator()(CompletionHandler&& handler) const {
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        // Type-erased first: the erased handler takes over the caller's
        // cancellation slot and offers its own, which is where a wait's
        // cancellation is heard.
        Handler erased(std::forward<CompletionHandler>(handler));

        auto waiter = std::make_shared<Waiter>();
        waiter->state = state;

        // Installed before the waiter is visible to other threads, so nothing
        // else can touch the slot meanwhile.
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter});

        auto& registry =
            asio::use_service<WaiterRegistry>(asio::query(work, asio::execution::context));
        registry.add(waiter);

        {
            std::lock_guard lock(state->mutex);
            if (state->locked) {
                waiter->handler.swap(erased);
                waiter->work = std::move(work);
                waiter->queued = true;
                waiter->position = state->queue.insert(state->queue.end(), waiter);
                return;
            }
            state->locked = true;
        }
        complete(std::move(erased), std::move(work), {},
                 detail::AsyncMutexAccess::make_guard(state));
    }
};

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
    if (auto state = std::move(state_)) release(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncMutexState>()) {}

AsyncMutex::~AsyncMutex() {
    std::vector<std::pair<Handler, asio::any_io_executor>> aborted;
    {
        std::lock_guard lock(state_->mutex);
        while (!state_->queue.empty()) {
            auto w = state_->queue.front();
            Handler handler;
            asio::any_io_executor work;
            dequeue_locked(*state_, *w, handler, work);
            aborted.emplace_back(std::move(handler), std::move(work));
        }
    }
    for (auto& [handler, work] : aborted)
        complete(std::move(handler), std::move(work), asio::error::operation_aborted, {});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    // g++ 12 destroys a brace-initialised temporary inside a co_await
    // expression twice; the initiation is therefore a named local.
    LockInitiation initiation{state_};
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, Guard)>(
        std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(wait);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return detail::AsyncMutexAccess::make_guard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace vrk::core
