// The folders of --pkcs11.trusted-folder, as start-up sets them.
#include "reader/library_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace vrk::reader_lib {

namespace {

// A function-local static exists from its first use, so callers in other static initialisers find
// it ready.
std::mutex& trusted_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct TrustedFolders {
    // The folders as they were given, for showing; `trusted` holds the recorded ones and may be
    // shorter, since a folder that cannot be resolved is left out of it.
    std::vector<std::filesystem::path> named;
    std::vector<TrustedFolder> trusted;
};

TrustedFolders& trusted_store() {
    static TrustedFolders folders;
    return folders;
}

// Device and inode number together name one folder on the running system, whatever path leads to
// it.
FolderIdentity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Walks `path` (absolute, without links, "." or "..") from "/", a name at a
// time, opening each folder with O_PATH and no link followed, and calls
// `step(index, identity)` for each folder reached ("/" is 0), which may stop
// the walk by answering false. The descriptor of the last folder, or -1.
template <typename Step>
int walk_down(const std::filesystem::path& path, Step&& step) {
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t index = 0;
    for (auto part = path.begin();; ++part) {
        if (at < 0) return -1;
        struct stat status {};
        if (::fstat(at, &status) != 0 || !S_ISDIR(status.st_mode) || !step(index++, identity_of(status))) {
            ::close(at);
            return -1;
        }
        while (part != path.end() && (part->empty() || *part == "/")) ++part;
        if (part == path.end()) return at;
        // Opening relative to the folder just checked means that renaming a parent now cannot
        // divert the walk. With O_NOFOLLOW and O_DIRECTORY a link in the place of a folder fails
        // to open.
        const int next = ::openat(at, part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
}

}  // namespace

std::optional<TrustedFolder> record_trusted_folder(const std::filesystem::path& folder) {
    // realpath removes links, "." and "..", which walk_down requires. It allocates the text, hence
    // the deleter calling free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    TrustedFolder recorded{real.get(), {}};
    const int reached = walk_down(recorded.path, [&](std::size_t, const FolderIdentity& identity) {
        // One identity for each level: /opt/lib gives three, for "/", /opt and /opt/lib.
        recorded.chain.push_back(identity);
        return true;
    });
    if (reached < 0) return std::nullopt;
    ::close(reached);
    return recorded;
}

// Walks the recorded path again and compares every level with the recorded chain. On success the
// caller owns the descriptor and must close it; -1 means the path now leads elsewhere or cannot be
// walked.
int reach_trusted_folder(const TrustedFolder& folder) {
    std::size_t matched = 0;
    const int reached = walk_down(folder.path, [&](std::size_t index, const FolderIdentity& identity) {
        if (index >= folder.chain.size() || folder.chain[index] != identity) return false;
        ++matched;
        return true;
    });
    // The step refuses extra levels; this refuses a walk that ended before the whole chain was
    // matched.
    if (reached >= 0 && matched != folder.chain.size()) {
        ::close(reached);
        return -1;
    }
    return reached;
}

std::vector<TrustedFolder> trusted_as_now(const std::vector<std::filesystem::path>& folders) {
    std::vector<TrustedFolder> out;
    for (const auto& folder : folders)
        if (auto recorded = record_trusted_folder(folder)) out.push_back(std::move(*recorded));
    return out;
}

void set_trusted_folders(std::vector<std::filesystem::path> named, std::vector<TrustedFolder> trusted) {
    std::lock_guard lock(trusted_mutex());
    // Both lists change under one lock, so no reader meets a half-replaced pair.
    trusted_store() = {std::move(named), std::move(trusted)};
}

void set_trusted_folders(std::vector<std::filesystem::path> folders) {
    // Must come before `folders` is moved from, and it walks the file system without holding the
    // lock.
    auto trusted = trusted_as_now(folders);
    set_trusted_folders(std::move(folders), std::move(trusted));
}

std::vector<std::filesystem::path> trusted_folders() {
    std::lock_guard lock(trusted_mutex());
    return trusted_store().named;
}

std::vector<TrustedFolder> folders_trusted_for_loading() {
    std::lock_guard lock(trusted_mutex());
    return trusted_store().trusted;
}

// Answers true whenever a level cannot be examined. Each level up to "/" must belong to root or
// the effective user and be writable by neither group nor others; a sticky folder of mode 1777
// therefore counts as open.
bool open_to_other_accounts(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder, ec);
    if (ec) return true;
    for (std::filesystem::path at = real;; at = at.parent_path()) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
        if (status.st_uid != 0 && status.st_uid != ::geteuid()) return true;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
        if (!at.has_relative_path()) return false;  // the root folder
    }
}

}  // namespace vrk::reader_lib
