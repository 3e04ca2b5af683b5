// Whole-file writes that readers never see half done.
//
// write_file_atomic writes the content to a new temporary file in the target's
// folder (created with the requested permissions from the start, so a secret
// is never readable by others, not even briefly), flushes it to disk and
// renames it over the target. Writers of one path in this process take turns
// (one lock per target path); the last writer's content wins whole. On any
// failure the target is left as it was and the temporary file is removed.
//
// These calls block on the disk; coroutines run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vrk::core {

// Owner read and write only: private keys and stored secrets.
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Returns an empty error code on success. The permissions are applied exactly
// (the process's umask does not narrow them); only the permission bits of
// `perms` are used.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  std::filesystem::perms perms);

// The step at which write_file_atomic failed: creating the temporary file,
// writing it, flushing it to disk (and closing it), or renaming it over the target.
enum class AtomicWriteStep { create, write, flush, replace };

// The same, telling on failure which step failed.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  std::filesystem::perms perms, AtomicWriteStep& failed_step);

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vrk::core
