// Runs an operation of the DS code to its end on a fresh io_context, for
// results that are not default-constructible (DsResult, Result<T>).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/run_awaitable.hpp"

namespace vrk::test {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    return std::move(*run_awaitable(as_optional(std::move(task))));
}

}  // namespace vrk::test
