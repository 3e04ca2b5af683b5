// The failure of a host operation (starting a program, copying a file): what
// failed, in the product's own words, and the operating system's error.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vrk::sys {

// Logging target of the host services.
inline constexpr std::string_view kSystemTarget = "vrk_api::sys::system";

struct SysError {
    std::string context;   // e.g. "Failed to start vrk-reg"
    std::error_code error;  // the operating system's error

    // "<context>: <system message> (os error <n>)".
    std::string message() const;
};

// A value or a SysError.
template <class T>
class SysResult {
public:
    SysResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    SysResult(SysError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return value(); }
    const SysError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, SysError> v_;
};

template <>
class SysResult<void> {
public:
    SysResult() = default;
    SysResult(SysError error) : error_(std::move(error)) {}

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const SysError& error() const { return *error_; }

private:
    std::optional<SysError> error_;
};

}  // namespace vrk::sys
