// The caller's place in the source, as std::source_location gives it; on
// compilers whose standard library lacks it (clang 14 with libstdc++ 12, the
// fuzzing build), the same from the compiler's builtins.
#pragma once

#include <cstdint>

#if defined(__cpp_lib_source_location) || (__has_include(<source_location>) && !defined(__clang__))
#include <source_location>
namespace vrk {
using SourceLocation = std::source_location;
}  // namespace vrk
#else
namespace vrk {
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }

private:
    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};
}  // namespace vrk
#endif
