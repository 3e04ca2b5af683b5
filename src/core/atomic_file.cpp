/*
 * Replaces files so that readers find either the old content or the complete new one. The bytes go
 * into a hidden temporary in the target's folder, are flushed and closed, and then take the target
 * name by a rename. StagedFile splits this in two: stage does the slow writing and place the
 * rename, while an object dropped in between removes its temporary. Writers that come by path
 * share one lock per target; the overload on a folder descriptor takes none. The reading half
 * loads whole regular files and can leave the descriptor open with the caller.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "core/page_path.hpp"

namespace vrk::core {

namespace fs = std::filesystem;

namespace {

// Must be called before any other system call, cleanup included, can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// One lock per target path, for the life of the process (the set of state
// files is small and fixed).
std::mutex& lock_for(const fs::path& path) {
    // Guards only the lookup. It is released on return, so waiting for one file's lock does not
    // hold up writers of other files.
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lock(registry_mutex);
    // Different spellings share a lock: "a/../b.json" and "b.json" give the same key. The
    // comparison is by text alone, so a symbolic link and its target count as two paths.
    auto& slot = registry[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The reference stays valid because entries are never removed.
    return *slot;
}

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = generator();
    std::string out(16, '0');
    // Each digit takes four bits, lowest first, so the 64-bit value fills exactly 16 digits: 0x1f
    // gives "f1" followed by 14 zeros.
    for (auto& c : out) {
        c = kHex[value & 0xf];
        value >>= 4;
    }
    return out;
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write may accept only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Puts the finished temporary at the name: a rename, or with `replace` off a
// rename that fails with EEXIST when the name is taken (renameat2 with
// RENAME_NOREPLACE; where the file system lacks it, a hard link, which never
// replaces, then the temporary's removal).
int place(int folder_fd, const char* temp, const char* name, bool replace) {
    if (replace) return ::renameat(folder_fd, temp, folder_fd, name);
    if (::renameat2(folder_fd, temp, folder_fd, name, RENAME_NOREPLACE) == 0) return 0;
    // These codes mean that the flag or the call is not supported. Others, EEXIST among them, are
    // real failures and leave the temporary for the caller to remove.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (::linkat(folder_fd, temp, folder_fd, name, 0) != 0) return -1;
    ::unlinkat(folder_fd, temp, 0);
    return 0;
}

// The first half of a write: `bytes` in a new temporary beside `name`, in
// `folder_fd`, flushed and closed; `temp` names it. On failure the
// temporary is gone.
std::error_code write_temporary(int folder_fd, std::string_view name, std::string_view bytes, fs::perms perms,
                                bool exact_perms, AtomicWriteStep& step, std::string& temp) {
    // The step is advanced before each stage begins, so after a failure it names the stage that
    // failed. A failed fchmod still counts as create.
    step = AtomicWriteStep::create;
    const auto mode = static_cast<mode_t>(perms & fs::perms::mask);
    const std::string target(name);
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
        // "state.json" becomes ".state.json.<16 digits>.tmp", 22 bytes longer than the name. It
        // must lie in the same folder because a rename cannot cross file systems.
        temp = "." + target + "." + random_suffix() + ".tmp";
        raw_fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // O_EXCL refuses an existing name, so only that clash is worth another suffix; after 16
        // clashes the caller gets file_exists.
        if (raw_fd < 0 && errno != EEXIST) return last_error();
    }
    if (raw_fd < 0) return std::make_error_code(std::errc::file_exists);
    Fd fd(raw_fd);

    // The error comes in as a finished value, so the close and the unlink here cannot disturb it.
    auto fail = [&](std::error_code ec) {
        if (fd.get() >= 0) fd.close();
        ::unlinkat(folder_fd, temp.c_str(), 0);
        return ec;
    };

    // The umask may have narrowed the creation mode; set it exactly when asked.
    if (exact_perms && ::fchmod(fd.get(), mode) != 0) return fail(last_error());
    step = AtomicWriteStep::write;
    if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
    step = AtomicWriteStep::flush;
    // Flushed before the rename; otherwise a crash could leave the new name pointing at incomplete
    // content.
    if (::fsync(fd.get()) != 0) return fail(last_error());
    // Some file systems report a write error only at close, so this too is checked before the
    // target is touched.
    if (auto ec = fd.close()) return fail(ec);
    return {};
}

}  // namespace

// Takes no path lock. Concurrent writers of one name use separate temporaries, and with replace on
// the last rename wins.
std::error_code write_file_atomic(int folder_fd, std::string_view name, std::string_view bytes, fs::perms perms,
                                  AtomicWriteOptions options) {
    AtomicWriteStep unused_step{};
    AtomicWriteStep& step = options.failed_step ? *options.failed_step : unused_step;
    step = AtomicWriteStep::create;
    if (!page_path::is_plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
    const std::string target(name);

    std::string temp;
    if (auto ec = write_temporary(folder_fd, name, bytes, perms, options.exact_perms, step, temp)) return ec;
    step = AtomicWriteStep::replace;
    if (place(folder_fd, temp.c_str(), target.c_str(), options.replace) != 0) {
        // Saved before the unlink can change errno.
        const std::error_code ec = last_error();
        ::unlinkat(folder_fd, temp.c_str(), 0);
        return ec;
    }
    // Makes the rename itself durable. Not every file system supports syncing
    // a folder; the content is already in place, so a failure is not reported.
    if (options.sync_folder) ::fsync(folder_fd);
    step = AtomicWriteStep::create;
    return {};
}

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms perms) {
    AtomicWriteStep step{};
    return write_file_atomic(path, bytes, perms, step);
}

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms perms,
                                  AtomicWriteStep& failed_step) {
    return write_file_atomic(path, bytes, perms, AtomicWriteOptions{.failed_step = &failed_step});
}

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms perms,
                                  AtomicWriteOptions options) {
    AtomicWriteStep unused_step{};
    // The options are this call's own copy, so pointing them at the local leaves the caller's
    // struct alone.
    if (options.failed_step == nullptr) options.failed_step = &unused_step;
    *options.failed_step = AtomicWriteStep::create;
    if (!path.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    fs::path folder = path.parent_path();
    // A bare "state.json" has an empty parent, which open would reject; "." is the current folder.
    if (folder.empty()) folder = ".";

    // Held through both the writing and the rename.
    std::lock_guard lock(lock_for(path));
    const int raw_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw_fd < 0) return last_error();
    Fd folder_fd(raw_fd);
    return write_file_atomic(folder_fd.get(), path.filename().native(), bytes, perms, options);
}

// A folder descriptor of -1 marks an object that owns nothing; setting it in the source keeps the
// temporary from being removed twice.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), folder_fd_(std::exchange(other.folder_fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        // Without this the temporary already staged here would stay on disk and its folder
        // descriptor would leak.
        drop();
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
    }
    return *this;
}

StagedFile::~StagedFile() { drop(); }

void StagedFile::drop() {
    if (folder_fd_ < 0) return;
    ::unlinkat(folder_fd_, temp_.c_str(), 0);
    ::close(std::exchange(folder_fd_, -1));
}

// Empties the staged object first and fills it only after the temporary is complete, so a failure
// leaves it owning nothing. No lock is needed yet, as the target is untouched.
std::error_code StagedFile::stage(const fs::path& path, std::string_view bytes, fs::perms perms, StagedFile& staged) {
    staged.drop();
    if (!path.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int raw_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw_fd < 0) return last_error();
    Fd folder_fd(raw_fd);
    AtomicWriteStep step{};
    std::string temp;
    if (auto ec = write_temporary(folder_fd.get(), path.filename().native(), bytes, perms, true, step, temp)) return ec;
    staged.path_ = path;
    staged.temp_ = std::move(temp);
    staged.folder_fd_ = folder_fd.release();
    return {};
}

// Works once per staging: success and failure both leave the object empty, and a further call
// returns invalid_argument.
std::error_code StagedFile::place() {
    if (folder_fd_ < 0) return std::make_error_code(std::errc::invalid_argument);
    std::error_code ec;
    {
        std::lock_guard lock(lock_for(path_));
        // After the rename the temporary name is gone, so only the descriptor is closed and drop
        // is not needed.
        if (::renameat(folder_fd_, temp_.c_str(), folder_fd_, path_.filename().c_str()) == 0) {
            ::close(std::exchange(folder_fd_, -1));
            return {};
        }
        ec = last_error();
    }
    drop();
    return ec;
}

namespace {

// The whole content of the regular file open as `fd`, or nothing; its status
// before the read in `*status` (when given).
std::optional<std::string> read_all(int fd, struct stat* status = nullptr) {
    struct stat info {};
    // Folders, pipes and devices are refused; an empty regular file gives an empty string, not an
    // absent result.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (status != nullptr) *status = info;

    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        // Reads until end of file instead of relying on the size in the status, which may change
        // meanwhile.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
    FileHold closed_on_return;
    return read_file(path, closed_on_return);
}

FileHold hold_file(const fs::path& path) { return FileHold(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::optional<std::string> read_file(const fs::path& path, FileHold& held) { return read_file(path, held, nullptr); }

std::optional<std::string> read_file(const fs::path& path, FileHold& held, struct stat* status) {
    FileHold file = hold_file(path);
    if (!file) return std::nullopt;
    auto content = read_all(file.get(), status);
    if (!content) return std::nullopt;
    // The caller's hold is replaced only on success. The status, in contrast, may already be
    // filled when the read then fails.
    held = std::move(file);
    return content;
}

bool file_holds(int fd, std::string_view text) {
    // One byte more than the text shows up a longer file: for "abc" the buffer takes 4 bytes, so
    // "abcd" yields 4 and does not match.
    std::string now(text.size() + 1, '\0');
    std::size_t used = 0;
    while (used < now.size()) {
        // pread leaves the descriptor's position alone, so the same open file can be compared
        // repeatedly.
        const ssize_t n = ::pread(fd, now.data() + used, now.size() - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used == text.size() && std::string_view(now).substr(0, used) == text;
}

}  // namespace vrk::core
