// The kind of operating system a code path is for.
#pragma once

#include <string_view>

namespace vrk::gen_api {

enum class PlatformKind { MacOS, Linux, Windows };

// The name is lower-cased first (full Unicode mapping): "macos" gives MacOS and
// "linux" gives Linux in any mix of letter case; every other name, the empty
// one included, gives Windows.
PlatformKind get_os(std::string_view name);

}  // namespace vrk::gen_api
