// An executor that runs every piece of a task with the task's own log spans in
// scope. Coroutines of many requests interleave on one worker thread; a
// request spawned on a SpanExecutor carries its span stack through every
// suspension, resumption and hop to another executor and back, so each log
// line shows exactly its own request's spans.
//
//     auto answer = asio::co_spawn(log::SpanExecutor(executor, log::new_span_context()),
//                                  handle(request), asio::use_awaitable);
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "core/log.hpp"

namespace vrk::log {

template <class Inner>
class SpanExecutor {
public:
    SpanExecutor(Inner inner, SpanContext context) : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([f = std::forward<F>(f), context = context_]() mutable {
            SpanScope scope(context);
            std::move(f)();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& p) const {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, Property>::value
    auto require(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return SpanExecutor<Next>(boost::asio::require(inner_, p), context_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, Property>::value
    auto prefer(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return SpanExecutor<Next>(boost::asio::prefer(inner_, p), context_);
    }

    const Inner& inner() const noexcept { return inner_; }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    SpanContext context_;
};

// Starts `task` detached as a task of its own: its log lines show its own
// spans only, never those of whatever else runs on the same thread, nor those
// of the task that started it.
template <class T>
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    // A task started from a task: run on the executor underneath, so that the
    // starting task's spans do not come back in scope around the new ones.
    if (const auto* within = executor.target<SpanExecutor<boost::asio::any_io_executor>>()) {
        executor = within->inner();
    }
    const SpanExecutor<boost::asio::any_io_executor> own(std::move(executor), new_span_context());
    boost::asio::co_spawn(own, std::move(task), boost::asio::detached);
}

}  // namespace vrk::log
