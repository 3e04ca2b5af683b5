// The one check of path pieces that pages and settings name.
//
// Pages name files and folders by pieces (a type folder's relative path, a
// file name, an export file name); every piece goes through here before it
// reaches the file system, so no page-named piece can climb out of the folder
// it is bound to or be read differently on another platform.
#pragma once

#include <string_view>

namespace vrk::core::page_path {

// A plain name: one non-empty path component that stays where it is put.
// Refused: "" , "." and "..", any '/' or '\\', a ':' (a drive or stream
// prefix elsewhere), and NUL or any other control character (C0 and DEL).
bool is_plain_name(std::string_view name) noexcept;

}  // namespace vrk::core::page_path
