/*
 * Answers access questions through one atomic function pointer: null means the system check,
 * anything else replaces it.
 */
#include "platform/file_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace vrk::platform {

namespace {

bool system_access(const std::filesystem::path& path, Access access) {
    int mode = R_OK;
    if (access == Access::write) mode = W_OK;
    if (access == Access::execute) mode = X_OK;
    // Without AT_EACCESS the kernel would test the real ids instead of the effective ones. Any
    // failure of the call counts as no access.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

std::atomic<AccessChecker> checker{nullptr};

}  // namespace

bool has_access(const std::filesystem::path& path, Access access) {
    // Loaded once, so the null test and the call see the same pointer even if another thread swaps
    // it in between.
    const AccessChecker replaced = checker.load(std::memory_order_acquire);
    return replaced ? replaced(path, access) : system_access(path, access);
}

bool windows_program_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return true;
    // "a.tar.exe" gives "exe" and passes; "tool." gives an empty extension and fails.
    const auto extension = file_name.substr(dot + 1);
    return extension == "exe" || extension == "com" || extension == "bat" || extension == "cmd";
}

void set_access_checker(AccessChecker replacement) { checker.store(replacement, std::memory_order_release); }

}  // namespace vrk::platform
