// Wire-format builders and a runner for coroutines, shared by the gRPC tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vrk::modules::mod_grpc::testing {

inline std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char byte = v & 0x7F;
        v >>= 7;
        if (v) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (v);
    return out;
}

inline std::string key(std::uint64_t field, unsigned wire) { return varint(field << 3 | wire); }

// A length-delimited field.
inline std::string ld(std::uint64_t field, const std::string& content) {
    return key(field, 2) + varint(content.size()) + content;
}

// Wrapper fields: StringValue, BoolValue, Int32Value.
inline std::string str(std::uint64_t field, const std::string& text) {
    return ld(field, text.empty() ? std::string() : ld(1, text));
}
inline std::string boolean(std::uint64_t field, bool value) {
    return ld(field, value ? key(1, 0) + varint(1) : std::string());
}
inline std::string int32(std::uint64_t field, std::int32_t value) {
    // Negative values travel sign-extended to 64 bits (ten bytes).
    const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    return ld(field, value == 0 ? std::string() : key(1, 0) + varint(wide));
}

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

// Runs one coroutine to its end on a fresh event loop of the calling thread.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(context, optional_of(std::move(work)),
                          [&](std::exception_ptr e, std::optional<T> value) {
                              error = e;
                              result = std::move(value);
                          });
    // A guard against a call that never ends, far above any bound of the code.
    context.run_for(std::chrono::seconds(60));
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("the coroutine did not finish");
    return std::move(*result);
}

}  // namespace vrk::modules::mod_grpc::testing
