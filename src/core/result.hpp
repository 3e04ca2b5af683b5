// Result<T, E>: a value or an error. Header-only and free of the HTTP types, so
// any layer can return one. commons/exceptions/vrk_error.hpp makes VRKError the
// default error; the host services use sys::SysError, parsers a failure text.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vrk {

template <class T, class E>
class Result {
    // When value and error are of one type a bare value would be ambiguous:
    // then only `success` and `failure` build a Result.
    struct NoValue {
        NoValue() = delete;
    };
    struct NoError {
        NoError() = delete;
    };
    static constexpr bool kSameTypes = std::is_same_v<T, E>;

public:
    Result(std::conditional_t<kSameTypes, NoValue, T> value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(std::conditional_t<kSameTypes, NoError, E> error) : v_(std::in_place_index<1>, std::move(error)) {}

    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

private:
    template <std::size_t I, class A>
    Result(std::in_place_index_t<I> which, A&& content) : v_(which, std::forward<A>(content)) {}

    std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    static Result success() { return Result(); }
    static Result failure(E error) { return Result(std::move(error)); }

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace vrk
