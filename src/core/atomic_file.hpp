// Whole-file writes that readers never see half done.
//
// write_file_atomic writes the content to a new temporary file in the target's
// folder (created with the requested permissions from the start, so a secret
// is never readable by others, not even briefly), flushes it to disk and
// renames it over the target. Writers of one path in this process take turns
// (one lock per target path); the last writer's content wins whole. On any
// failure the target is left as it was and the temporary file is removed.
//
// The same writer also works in a folder the caller has opened: every step
// (the exclusive create of the temporary, the rename) names the file relative
// to that folder descriptor, so a folder renamed or replaced meanwhile cannot
// redirect it, and a link standing at the name is replaced, never followed.
//
// These calls block on the disk; coroutines run them on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/page_path.hpp"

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

// How write_file_atomic places a file in an opened folder.
struct AtomicWriteOptions {
    // Off: a name already taken is left as it is and the write fails with
    // std::errc::file_exists (nothing is replaced, the temporary is removed).
    bool replace = true;
    // Off: the process's umask narrows `perms`, as it does for a plain create.
    bool exact_perms = true;
    // Given, set to the step that failed (left at `create` on success).
    AtomicWriteStep* failed_step = nullptr;
    // Off: the folder is not synced after the rename. The content is still
    // flushed before it is renamed in, so a crash leaves the old file or the
    // new one whole; only the rename itself may be lost. For files rewritten
    // often whose last change may be lost (the usage counts).
    bool sync_folder = true;
};

// The same, with the options above.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  std::filesystem::perms perms, AtomicWriteOptions options);

// The same, for `name` (one plain name: core::page_path::is_plain_name, else
// std::errc::invalid_argument) in the folder opened as `folder_fd`. Writers
// of one name are not serialised here; the last rename wins whole.
std::error_code write_file_atomic(int folder_fd, std::string_view name, std::string_view bytes,
                                  std::filesystem::perms perms, AtomicWriteOptions options = {});

// write_file_atomic in two steps, for a write made ahead of the moment it is
// due: stage() creates the temporary file beside `path` with the content,
// flushed to disk and closed; place() renames it over the target (taking the
// same per-path turn as write_file_atomic). A staged file that is not placed
// is removed when it is dropped. The folder stays open from stage to place,
// so both name the file relative to it.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // A staged file, or the failure of the write (nothing is left behind).
    static std::error_code stage(const std::filesystem::path& path, std::string_view bytes,
                                 std::filesystem::perms perms, StagedFile& staged);

    explicit operator bool() const { return folder_fd_ >= 0; }

    // Renames the content over the target; afterwards nothing is staged,
    // whatever the outcome (a failed rename removes the temporary).
    std::error_code place();

private:
    void drop();

    std::filesystem::path path_;
    std::string temp_;
    int folder_fd_ = -1;
};

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A file kept open (Fd). Replacing or removing a file's name frees
// its storage only once no descriptor holds it: a writer that holds the old
// file while it renames the new one over it can let the old storage go later
// (on a file system that discards freed blocks, that is most of the rename's
// time).
using FileHold = Fd;

// The file at `path` held open; an empty hold when it cannot be opened.
FileHold hold_file(const std::filesystem::path& path);

// read_file, the file then held open in `held` (on success only).
std::optional<std::string> read_file(const std::filesystem::path& path, FileHold& held);
// The same, with the file's status taken before it was read in `*status`
// (when given; set on success only).
std::optional<std::string> read_file(const std::filesystem::path& path, FileHold& held, struct stat* status);

// Whether the file open as `fd` holds exactly `text` now (read anew from its
// start; the descriptor's offset is left alone). A file held open since it was
// read, whose name still leads to it (same device and inode), is unchanged
// when this holds: how a reader knows its copy is current without opening
// the file again.
bool file_holds(int fd, std::string_view text);

}  // namespace vrk::core
