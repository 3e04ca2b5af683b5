// The file-access checker: whether the current user may read, write or
// execute a path, as the kernel would decide for this process (its effective
// user and groups, links followed). A path that does not exist fails every
// check.
#pragma once

#include <filesystem>
#include <string_view>

namespace vrk::platform {

enum class Access { read, write, execute };

// Asks the checker in use (the system's, unless a test replaced it).
bool has_access(const std::filesystem::path& path, Access access);

// Whether a file name counts as a program on Windows: no extension, or exactly
// "exe", "com", "bat" or "cmd" (lower case).
bool windows_program_name(std::string_view file_name);

// For tests that run as root (where the system grants everything): replaces
// the checker; nullptr puts the system's back.
using AccessChecker = bool (*)(const std::filesystem::path&, Access);
void set_access_checker(AccessChecker checker);

}  // namespace vrk::platform
