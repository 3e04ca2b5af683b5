// The kind of operating system a code path is for.
#pragma once

#include <string_view>

namespace vrk::gen_api {

enum class PlatformKind { MacOS, Linux, Windows };

// Exactly "macos" gives MacOS, exactly "linux" gives Linux, any other name
// (including other spellings of those two) gives Windows.
PlatformKind get_os(std::string_view name);

}  // namespace vrk::gen_api
