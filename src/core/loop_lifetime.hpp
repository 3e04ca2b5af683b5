// Whether an event loop can still take work. Work that finishes on another
// thread (a gRPC completion, a blocking-pool job) posts its result back to the
// loop of the coroutine that waits for it; when the program stops, that loop
// may already be gone. Such a thread takes the loop's lifetime when the work
// starts and posts only while the loop lives.
//
//     auto lifetime = core::LoopLifetime::of(executor);   // on the loop's thread
//     ...
//     lifetime->post_or_abandon(executor, std::move(handler), std::move(result));
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace vrk::core {

class LoopLifetime {
public:
    // The lifetime of the loop behind an executor (made on first use).
    template <class Executor>
    static std::shared_ptr<LoopLifetime> of(const Executor& executor) {
        return of_context(boost::asio::query(executor, boost::asio::execution::context));
    }
    static std::shared_ptr<LoopLifetime> of_context(boost::asio::execution_context& context);

    // Posts `handler(args...)` to the executor while the loop lives. Once it
    // is shutting down the handler is kept, never run nor destroyed: what it
    // owns (a coroutine frame of that loop) may refer to objects already gone.
    template <class Executor, class Handler, class... Args>
    void post_or_abandon(const Executor& executor, Handler handler, Args... args) {
        std::lock_guard lock(mutex_);
        if (alive_) {
            boost::asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
                std::move(handler)(std::move(args)...);
            });
            return;
        }
        abandon(new Handler(std::move(handler)));
    }

    // Called when the loop shuts down: nothing is posted to it any more.
    void end();

    // Keeps `kept` for the rest of the process, never touched again.
    static void abandon(void* kept);

private:

    std::mutex mutex_;
    bool alive_ = true;
};

// What a job handed to another thread's queue owes a loop (its completion
// handler, the work guard keeping the loop running). The job normally takes
// it back; a job its queue drops unrun (a pool shut down at the end of the
// process) keeps it for good instead of destroying it, since it may hold a
// coroutine frame or a work guard of a loop already gone.
template <class T>
class OwedToLoop {
public:
    explicit OwedToLoop(T value) : kept_(new T(std::move(value))) {}
    OwedToLoop(OwedToLoop&& other) noexcept : kept_(std::exchange(other.kept_, nullptr)) {}
    OwedToLoop& operator=(OwedToLoop&&) = delete;
    ~OwedToLoop() {
        if (kept_ != nullptr) LoopLifetime::abandon(kept_);
    }

    // Once, when the job runs.
    T take() {
        const std::unique_ptr<T> taken(std::exchange(kept_, nullptr));
        return std::move(*taken);
    }

private:
    T* kept_;
};

}  // namespace vrk::core
