#include "core/page_path.hpp"

namespace vrk::core::page_path {

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace vrk::core::page_path
