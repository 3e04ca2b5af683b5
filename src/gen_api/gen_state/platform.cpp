/*
 * Lower-cases an operating system name, then compares it whole, so "darwin" or "linux" with a
 * trailing space gives Windows.
 */
#include "gen_api/gen_state/platform.hpp"

#include <string>

#include "core/unicode.hpp"

namespace vrk::gen_api {

PlatformKind get_os(std::string_view name) {
    const std::string lower = unicode::to_lower(name);
    if (lower == "macos") return PlatformKind::MacOS;
    if (lower == "linux") return PlatformKind::Linux;
    return PlatformKind::Windows;
}

}  // namespace vrk::gen_api
