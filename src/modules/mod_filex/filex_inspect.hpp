// The inspection helpers of the file-exchange module: what a path is, as
// the answers describe it (links followed; none fails). They log under the
// store's target.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gen_api/gen_state/platform.hpp"

namespace vrk::modules::mod_filex {

enum class MappingStatus : std::uint8_t { MAPPED, UNMAPPED };

bool path_exists(const std::filesystem::path& path);
// The access letters "d", "x", "r", "w", in that order: "d" for a folder, "x"
// for a regular file the user may execute (in a Windows-kind application only
// when `file_name` counts as a program name), "r" and "w" as the checker says;
// empty when the path cannot be examined. `file_name` defaults to the path's
// last component.
std::string access_mode(const std::filesystem::path& path, gen_api::PlatformKind kind,
                        std::optional<std::string_view> file_name = std::nullopt);
MappingStatus check_status(const std::filesystem::path& path);
// A regular file the user may read.
bool check_file(const std::filesystem::path& path);
// The modification time; now when it cannot be read.
std::chrono::system_clock::time_point last_modified(const std::filesystem::path& path);
// The size of a regular file; 0 for anything else.
std::uint64_t calc_size(const std::filesystem::path& path);
// "%d/%m/%Y %T" in UTC: "05/07/2023 14:03:09".
std::string format_time(std::chrono::system_clock::time_point time);

// Whether the path is a folder (links followed).
bool is_folder(const std::filesystem::path& path);

// The names joined in order with the platform's rule (an absolute name
// replaces what was built); the path when it is absolute and exists, else
// nothing (also for an empty list, and for a name holding NUL).
std::optional<std::filesystem::path> path_build(std::span<const std::string> names);

}  // namespace vrk::modules::mod_filex
