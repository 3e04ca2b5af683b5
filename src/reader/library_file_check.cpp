#include "reader/library_file_check.hpp"

#include "core/mount_info.hpp"
#include "core/unique_fd.hpp"
#include "reader/library_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vrk::reader_lib {

namespace {

using core::Fd;

// Reads exactly `size` bytes at `offset`, or fails.
bool read_at_fd(int fd, void* out, std::uint64_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The path with every link resolved; nothing when it cannot be.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::filesystem::path(real.get());
}

bool writable_by_group_or_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

FolderIdentity identity_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Whether `folder` (resolved) is one of `named` (each resolved), by its path.
bool in_named_folder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& named) {
    for (const auto& candidate : named) {
        if (auto real = resolved(candidate); real && *real == folder) return true;
    }
    return false;
}

// The trusted folders of one check, each opened by its recorded path and
// found to be the folder that was trusted; those whose path leads elsewhere
// now are trusted for nothing, and named in `moved`.
struct Trust {
    struct Reached {
        Fd folder;
        FolderIdentity identity;
    };
    std::vector<Reached> reached;
    std::vector<std::filesystem::path> moved;

    explicit Trust(const std::vector<TrustedFolder>& trusted) {
        reached.reserve(trusted.size());
        for (const auto& folder : trusted) {
            const int fd = reach_trusted_folder(folder);
            if (fd < 0) {
                moved.push_back(folder.path);
                continue;
            }
            reached.push_back({});
            reached.back().folder.reset(fd);
            reached.back().identity = folder.chain.back();
        }
    }
    // The trusted folder that `folder` (resolved) is, by identity; none when it is none of them.
    const Reached* folder_of(const std::filesystem::path& folder) const {
        struct stat status {};
        if (reached.empty() || ::stat(folder.c_str(), &status) != 0) return nullptr;
        for (const auto& candidate : reached)
            if (candidate.identity == identity_of(status)) return &candidate;
        return nullptr;
    }
};

// In a folder the command line trusts: owned by root or the user running us,
// writable by neither group nor others, in a folder others cannot write.
LibraryFileFault judge_in_trusted_folder(const struct stat& file, const Trust::Reached& folder) {
    if (file.st_uid != 0 && file.st_uid != ::geteuid()) return LibraryFileFault::foreign_owner;
    if (writable_by_group_or_others(file.st_mode)) return LibraryFileFault::writable_by_others;
    struct stat folder_status {};
    if (::fstat(folder.folder.get(), &folder_status) != 0) return LibraryFileFault::unreadable;
    if ((folder_status.st_mode & S_IWOTH) != 0) return LibraryFileFault::open_folder;
    if (!shown_by_root_alone(folder.folder.get())) return LibraryFileFault::on_overlay;
    return LibraryFileFault::none;
}

// Anywhere else only root may be able to change the file or any folder on
// the way to it: each owned by root, none writable by group or others (a
// sticky world-writable folder such as /tmp lets anybody add a name, so it
// fails too).
// `real` (a resolved folder) and every folder above it: each owned by root
// and writable by nobody else and, with `mounts`, on a mount that shows only
// what root alone may change (on_overlay once the rest passes).
LibraryFileFault judge_root_folders(const std::filesystem::path& real, bool mounts = true) {
    bool shown_by_others = false;
    for (std::filesystem::path folder = real;; folder = folder.parent_path()) {
        // The link itself when it is one (then no folder).
        Fd opened;
        opened.reset(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        std::uint64_t mount = 0;
        if (opened.get() < 0 || !core::page_path::status_of(opened.get(), status, mount) || !S_ISDIR(status.st_mode))
            return LibraryFileFault::unreadable;
        if (status.st_uid != 0) return LibraryFileFault::folder_not_owned_by_root;
        if (writable_by_group_or_others(status.st_mode)) return LibraryFileFault::folder_writable_by_others;
        if (mounts && !shown_by_others && !shown_by_root_alone(opened.get())) shown_by_others = true;
        if (!folder.has_relative_path()) break;  // the root folder
    }
    return shown_by_others ? LibraryFileFault::on_overlay : LibraryFileFault::none;
}

LibraryFileFault judge_root_chain(const struct stat& file, const std::filesystem::path& real) {
    if (file.st_uid != 0) return LibraryFileFault::not_owned_by_root;
    if (writable_by_group_or_others(file.st_mode)) return LibraryFileFault::writable_by_others;
    return judge_root_folders(real.parent_path());
}

// The file rule on the file at `path`, opened read-only in `file`: a regular
// file, judged (links resolved) by the trusted-folder rule or the root rule.
CheckedLibrary judge_file(const std::string& path, const Trust& trust, Fd& file, struct stat& status) {
    using F = LibraryFileFault;
    // Non-blocking: opening a named pipe must not wait for a writer.
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return {F::unreadable, {}, {}};
    if (::fstat(file.get(), &status) != 0) return {F::unreadable, {}, {}};
    if (!S_ISREG(status.st_mode)) return {F::not_a_regular_file, {}, {}};

    // The file itself, every link followed: the one judged, and later loaded.
    const auto real = resolved(path);
    if (!real) return {F::unreadable, {}, {}};
    struct stat real_status {};
    if (::stat(real->c_str(), &real_status) != 0 || real_status.st_dev != status.st_dev ||
        real_status.st_ino != status.st_ino)
        return {F::unreadable, {}, {}};  // replaced while we looked
    // In a trusted folder when its folder is one of them and the name there
    // is the file that was opened.
    const Trust::Reached* trusted = trust.folder_of(real->parent_path());
    struct stat named {};
    if (trusted != nullptr &&
        (::fstatat(trusted->folder.get(), real->filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
         identity_of(named) != identity_of(status)))
        trusted = nullptr;
    F fault = trusted != nullptr ? judge_in_trusted_folder(status, *trusted) : judge_root_chain(status, *real);
    // What the file's own mount shows (its folders' are judged above).
    if (fault == F::none && !shown_by_root_alone(file.get())) fault = F::on_overlay;
    CheckedLibrary checked{fault, real->string(), {}};
    checked.through_overlay = fault == F::on_overlay;
    return checked;
}

// Where a folder the loader is told to search leads: `existing`, the folder
// reached with every link resolved, and whether names below it are still
// missing. The walk goes as the kernel's does, a name at a time; from the
// first name that does not exist (or is no folder) on, the rest is taken
// lexically, a ".." undoing a missing name. Nothing when a name cannot be
// examined or is a link that leads nowhere.
struct Reached {
    std::filesystem::path existing;
    bool missing = false;
};

std::optional<Reached> walk_folder(const std::filesystem::path& folder) {
    std::filesystem::path current = "/";
    std::vector<std::string> missing;
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!missing.empty()) {
                missing.pop_back();
            } else {
                current = current.parent_path();
            }
            continue;
        }
        if (!missing.empty()) {
            missing.push_back(name);
            continue;
        }
        const std::filesystem::path candidate = current / name;
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0) {
            if (errno != ENOENT) return std::nullopt;
            missing.push_back(name);
            continue;
        }
        if (::stat(candidate.c_str(), &status) != 0) return std::nullopt;
        if (!S_ISDIR(status.st_mode)) {
            // Nothing is found below a file; only who may replace it counts.
            missing.push_back(name);
            continue;
        }
        auto real = resolved(candidate);
        if (!real) return std::nullopt;
        current = std::move(*real);
    }
    return Reached{std::move(current), !missing.empty()};
}

// A folder of the run path: an existing one passes as the library's own
// folder would (trusted, or root's alone all the way up); a missing one only
// when nobody but root can create it, i.e. when its nearest existing folder
// passes the root rule. The fault of the first rule that fails (on_overlay
// for a folder shown by a file system others may change), or none.
LibraryFileFault run_path_folder_fault(const std::filesystem::path& folder, const Trust& trust) {
    const auto reached = walk_folder(folder);
    if (!reached) return LibraryFileFault::unreadable;
    if (!reached->missing) {
        if (const Trust::Reached* trusted = trust.folder_of(reached->existing)) {
            return shown_by_root_alone(trusted->folder.get()) ? LibraryFileFault::none : LibraryFileFault::on_overlay;
        }
    }
    return judge_root_folders(reached->existing);
}

// The bounds of the walk through a library's tree: far above a real one's
// (SoftHSM's reaches five deep, about ten files); beyond them nothing loads.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxLibraries = 64;

// One walk through the tree of libraries the loader would pull in with a
// PKCS#11 library: each file judged once for each way the loader would
// search from it, each folder once.
struct TreeWalk {
    const Trust& trust;
    const LoaderSetting& setting;
    std::set<std::string> visited;
    std::map<std::string, bool> folders;
    std::optional<std::optional<std::string>> cache;  // its bytes; none when missing
    bool cache_judged = false;
    // Whether a folder or file was refused for what its file system shows.
    bool through_overlay = false;

    bool folder_passes(const std::filesystem::path& folder) {
        const auto [at, fresh] = folders.try_emplace(folder.string(), false);
        if (fresh) {
            const LibraryFileFault fault = run_path_folder_fault(folder, trust);
            at->second = fault == LibraryFileFault::none;
            if (fault == LibraryFileFault::on_overlay) through_overlay = true;
        }
        return at->second;
    }
};

LibraryFileFault walk_tree(TreeWalk& walk, const LibraryImage& image, std::vector<ChainLink>& chain,
                           std::size_t depth);

// A file the loader could take for a needed library: the file rule, then,
// for a shared object of this machine, its own tree.
LibraryFileFault walk_file(TreeWalk& walk, const std::string& path, LibraryFileFault fault,
                           std::vector<ChainLink>& chain, std::size_t depth) {
    using F = LibraryFileFault;
    Fd file;
    struct stat status {};
    const CheckedLibrary checked = judge_file(path, walk.trust, file, status);
    if (checked.through_overlay) walk.through_overlay = true;
    if (checked.fault != F::none) return fault;
    const ReadAt read_at = [fd = file.get()](void* out, std::uint64_t size, std::uint64_t offset) {
        return read_at_fd(fd, out, size, offset);
    };
    const LibraryImage image = check_dependency_image(static_cast<std::uint64_t>(status.st_size), read_at);
    if (image.fault == F::not_a_shared_object) return F::none;  // passed over by the loader
    if (image.fault != F::none) return fault;
    // The loader's $ORIGIN of a library it pulls in is the folder part of the
    // path it opened the file by (a folder searched and the name, or the
    // needed path), links and ".." left as they stand: not where the links
    // lead.
    const std::filesystem::path origin = std::filesystem::path(path).parent_path();
    // The same file searches the same folders from the same chain of run
    // paths and, when it names $ORIGIN, from the same origin: reached by
    // another path, it is judged again from there (which path the loader
    // opens it by first depends on its order, not this walk's).
    std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const auto names_origin = [](const std::vector<std::string>& texts) {
        return std::any_of(texts.begin(), texts.end(),
                           [](const std::string& text) { return text.find('$') != std::string::npos; });
    };
    if (names_origin(image.run_paths) || names_origin(image.needed)) key += '\0' + origin.string();
    if (image.runpaths.empty()) {
        for (const ChainLink& link : chain) {
            if (!link.runpaths.empty()) continue;
            key += '\0' + link.origin.string();
            for (const auto& text : link.rpaths) key += '\0' + text;
        }
    }
    if (!walk.visited.insert(key).second) return F::none;
    if (walk.visited.size() > kMaxLibraries || depth >= kMaxDepth) return F::too_many_libraries;
    chain.insert(chain.begin(), ChainLink{origin, image.rpaths, image.runpaths});
    const F found = walk_tree(walk, image, chain, depth + 1);
    chain.erase(chain.begin());
    return found;
}

// The fault of a folder the loader searches, by the list it comes from.
LibraryFileFault folder_fault(SearchSource source) {
    switch (source) {
        case SearchSource::library_path: return LibraryFileFault::library_path_folder;
        case SearchSource::system: return LibraryFileFault::search_folder;
        default: return LibraryFileFault::run_path_folder;
    }
}

// Every folder the loader would search for `name`, needed by chain.front(),
// and every file of that name it could take there or from its cache.
LibraryFileFault walk_name(TreeWalk& walk, const std::string& name, std::vector<ChainLink>& chain,
                           std::size_t depth) {
    using F = LibraryFileFault;
    std::vector<std::string> candidates;
    for (const SearchFolder& searched : search_folders(chain, walk.setting)) {
        if (searched.fault != F::none)
            return searched.source == SearchSource::library_path ? F::library_path_folder : searched.fault;
        if (!walk.folder_passes(searched.folder)) return folder_fault(searched.source);
        auto folders = capability_subfolders(searched.folder, walk.setting);
        for (const auto& below : folders)
            if (!walk.folder_passes(below)) return F::search_folder;
        folders.emplace_back(searched.folder);
        for (const auto& folder : folders) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) == 0) {
                candidates.push_back(candidate.string());
            } else if (errno != ENOENT && errno != ENOTDIR) {
                return F::search_folder;
            }
        }
    }
    if (!walk.cache) {
        // The cache is root's alone, or nothing it names is believed.
        Fd file;
        struct stat status {};
        file.reset(::open(walk.setting.cache_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (file.get() < 0) {
            if (errno != ENOENT) return F::search_folder;
            walk.cache.emplace(std::nullopt);
        } else {
            if (judge_file(walk.setting.cache_file.string(), Trust({}), file, status).fault != F::none ||
                static_cast<std::uint64_t>(status.st_size) > kMaxTableBytes)
                return F::search_folder;
            std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
            if (!read_at_fd(file.get(), bytes.data(), bytes.size(), 0)) return F::search_folder;
            walk.cache.emplace(std::move(bytes));
        }
    }
    if (*walk.cache) {
        const auto named = cache_entries(**walk.cache, name);
        if (!named) return F::search_folder;  // a cache this code cannot read
        candidates.insert(candidates.end(), named->begin(), named->end());
    }
    for (const auto& candidate : candidates) {
        if (const F fault = walk_file(walk, candidate, F::dependency_file, chain, depth); fault != F::none)
            return fault;
    }
    return F::none;
}

// The libraries the loader would pull in with chain.front(), whose image is
// `image`: every folder of its run paths, every library it needs by path,
// every folder searched and file found for a library it needs by name, and
// so on through theirs. The first fault, or `none`.
LibraryFileFault walk_tree(TreeWalk& walk, const LibraryImage& image, std::vector<ChainLink>& chain,
                           std::size_t depth) {
    using F = LibraryFileFault;
    const std::filesystem::path origin = chain.front().origin;
    for (const std::string& run_path : image.run_paths) {
        std::string_view rest = run_path;
        for (;;) {
            const auto colon = rest.find(':');
            const auto element = expand_run_path_element(rest.substr(0, colon), origin);
            if (element.fault != F::none) return element.fault;
            if (!walk.folder_passes(element.folder)) return F::run_path_folder;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::string& name : image.needed) {
        // A name with a slash (after $ORIGIN) is opened as it stands; any
        // other is searched for.
        if (name.find_first_of("/$") == std::string::npos) {
            if (const F fault = walk_name(walk, name, chain, depth); fault != F::none) return fault;
            continue;
        }
        const auto expanded = expand_run_path_element(name, origin);
        if (expanded.fault != F::none) return F::needed_relative;
        if (const F fault = walk_file(walk, expanded.folder, F::needed_file, chain, depth); fault != F::none)
            return fault;
    }
    return F::none;
}

}  // namespace

bool has_control_character(std::string_view text) noexcept {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

CheckedLibrary check_library_file(const std::string& path, const std::vector<TrustedFolder>& trusted) {
    return check_library_file(path, trusted, process_loader_setting());
}

CheckedLibrary check_library_file(const std::string& path, const std::vector<TrustedFolder>& trusted,
                                  const LoaderSetting& setting) {
    using F = LibraryFileFault;
    if (path.empty()) return {F::unreadable, {}, {}};
    if (has_control_character(path)) return {F::control_character, {}, {}};
    const Trust trust(trusted);
    Fd file;
    struct stat status {};
    CheckedLibrary checked = judge_file(path, trust, file, status);
    checked.moved_trusted = trust.moved;
    if (checked.fault != F::none) return checked;

    const ReadAt read_at = [fd = file.get()](void* out, std::uint64_t size, std::uint64_t offset) {
        return read_at_fd(fd, out, size, offset);
    };
    const LibraryImage image = check_library_image(static_cast<std::uint64_t>(status.st_size), read_at);
    if (image.fault != F::none) {
        checked.fault = image.fault;
        return checked;
    }
    TreeWalk walk{trust, setting, {}, {}, {}, false, false};
    // dlopen is given the resolved path, from which the loader takes this
    // library's own $ORIGIN.
    std::vector<ChainLink> chain = {
        {std::filesystem::path(checked.real_path).parent_path(), image.rpaths, image.runpaths}};
    walk.visited.insert(std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    checked.fault = walk_tree(walk, image, chain, 0);
    checked.through_overlay = checked.fault != F::none && walk.through_overlay;
    return checked;
}

std::optional<std::filesystem::path> only_root_can_change(const std::filesystem::path& path) {
    const auto real = resolved(path);
    struct stat status {};
    if (!real || ::lstat(real->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (judge_root_chain(status, *real) != LibraryFileFault::none) return std::nullopt;
    return real;
}

bool folder_may_hold_libraries(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted) {
    const auto real = resolved(folder);
    if (!real) return false;
    return in_named_folder(*real, trusted) || judge_root_folders(*real, false) == LibraryFileFault::none;
}

}  // namespace vrk::reader_lib
