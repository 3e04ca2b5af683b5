// The one process-wide thread pool for blocking C APIs (PKCS#11, libcurl,
// libarchive, large file I/O), so no coroutine ever blocks the event loop
// that runs it.
//
//     auto bytes = co_await vrk::core::on_blocking_pool([&] { return slow_read(path); });
//
// The function runs on a pool thread; the awaiting coroutine resumes on its
// own executor with the function's result, or with its exception rethrown.
// While the function runs, the caller's event loop serves other work. The
// function's log lines show the caller's spans, as if the caller wrote them
// (log::carry_span_context).
//
// The function must not return a reference: the result is moved back to the
// caller. Anything the function captures by reference must outlive the await,
// which holds for locals of the awaiting coroutine.
//
// g++ 12 destroys a lambda (or any brace-initialised temporary) created inside
// a co_await expression twice when it holds members with destructors. A lambda
// that captures such values (a std::string, a shared_ptr) by copy is first
// stored in a named local:
//
//     auto job = [path] { return read(path); };
//     auto bytes = co_await vrk::core::on_blocking_pool(std::move(job));
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/loop_lifetime.hpp"
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrk::core {

// max(4, hardware threads).
std::size_t blocking_pool_size();

// Created on first use; lives until the process ends.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// Frees what OpenSSL keeps per thread (error queue, random state) after a
// job, so that pool threads carry nothing of one job into the next or into
// the end of the process.
void release_thread_state() noexcept;

template <class F>
struct BlockingPoolInitiation {
    using Result = std::invoke_result_t<F&>;

    template <class Handler>
    void operator()(Handler&& handler, F f, boost::asio::thread_pool* pool, log::SpanContext spans) const {
        // Keep the caller's event loop alive while the work is away; post the
        // outcome back only while that loop lives (the program may be stopping).
        auto executor = boost::asio::get_associated_executor(handler);
        auto tracked = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        struct Job {
            std::decay_t<Handler> handler;
            decltype(tracked) work;
            F f;
            log::SpanContext spans;
        };
        boost::asio::post(pool->get_executor(),
                          [job = OwedToLoop<Job>(Job{std::forward<Handler>(handler), std::move(tracked), std::move(f),
                                                     std::move(spans)}),
                           lifetime = LoopLifetime::of(executor)]() mutable {
                              run(job.take(), *lifetime);
                          });
    }

    template <class Job>
    static void run(Job job, LoopLifetime& lifetime) {
        std::exception_ptr error;
        auto executor = boost::asio::get_associated_executor(job.handler, job.work);
        if constexpr (std::is_void_v<Result>) {
            try {
                const log::SpanScope scope(std::move(job.spans));
                job.f();
            } catch (...) {
                error = std::current_exception();
            }
            release_thread_state();
            lifetime.post_or_abandon(executor,
                                     [handler = std::move(job.handler), work = std::move(job.work)](
                                         std::exception_ptr e) mutable { std::move(handler)(e); },
                                     error);
        } else {
            std::optional<Result> result;
            try {
                const log::SpanScope scope(std::move(job.spans));
                result.emplace(job.f());
            } catch (...) {
                error = std::current_exception();
            }
            release_thread_state();
            lifetime.post_or_abandon(
                executor,
                [handler = std::move(job.handler), work = std::move(job.work)](
                    std::exception_ptr e, std::optional<Result> r) mutable { std::move(handler)(e, std::move(r)); },
                error, std::move(result));
        }
    }
};

}  // namespace detail

// The same on a pool of the caller's own, e.g. one thread for work that runs
// one job at a time anyway.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool& pool, F f) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>,
                  "on_blocking_pool: return a value, not a reference");
    // The awaitable is built in a statement of its own: g++ 12 destroys
    // brace-initialised temporaries inside a co_await expression twice.
    detail::BlockingPoolInitiation<F> initiation;
    log::SpanContext spans = log::carry_span_context();
    if constexpr (std::is_void_v<Result>) {
        auto work = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                void(std::exception_ptr)>(
            initiation, boost::asio::use_awaitable, std::move(f), &pool, std::move(spans));
        co_await std::move(work);
    } else {
        auto work = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<Result>)>(
            initiation, boost::asio::use_awaitable, std::move(f), &pool, std::move(spans));
        auto result = co_await std::move(work);
        co_return std::move(*result);
    }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F f) {
    return on_pool(blocking_pool(), std::move(f));
}

}  // namespace vrk::core
