#include "gen_api/gen_state/platform.hpp"

namespace vrk::gen_api {

PlatformKind get_os(std::string_view name) {
    if (name == "macos") return PlatformKind::MacOS;
    if (name == "linux") return PlatformKind::Linux;
    return PlatformKind::Windows;
}

}  // namespace vrk::gen_api
