#include "modules/mod_filex/filex_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/file_access.hpp"
#include "reader/library_file_check.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::Closed;
using core::Fd;
using core::page_path::last_error;
using core::page_path::leads_out;
using core::page_path::open_beneath;
using core::page_path::open_folder;
using core::page_path::Opened;

namespace {

// A name for a new file beside `name`: unique in this process; O_EXCL settles the rest.
std::string temporary_name(const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

std::error_code copy_bytes(int in, int out) {
    bool plain = false;
    char buffer[64 * 1024];
    for (;;) {
        if (!plain) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
            plain = true;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += w;
        }
    }
}

// The names of the entries directly inside the opened folder, in the order
// the system gives them ("." and ".." left out).
Result<std::vector<std::string>, std::error_code> entry_names(const Fd& folder) {
    const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code error(errno, std::generic_category());
        ::close(fd);
        return error;
    }
    std::vector<std::string> names;
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = std::error_code(errno, std::generic_category());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (error) return error;
    return names;
}

// The entries of the opened folder a page may name: not hidden, outside the closed trees.
std::vector<std::string> reachable(const Fd& folder, std::vector<std::string> names, const Closed& closed) {
    std::erase_if(names, [&](const std::string& name) {
        if (core::page_path::is_hidden(name)) return true;
        return core::page_path::out_of_reach(open_beneath(folder.get(), std::span(&name, 1), O_PATH, closed).error);
    });
    return names;
}

// Each of `names` of the opened folder `at` opened and visited as the entry
// of folder `index`; FileExchangeException at a text that is not UTF-8.
Result<void> visit_entries(const Fd& folder, const Below& at, const std::vector<std::string>& names,
                           std::size_t index, const Visit& visit) {
    for (const auto& name : names) {
        std::string text = at.then(std::span(&name, 1)).text();
        if (!unicode::is_valid_utf8(text)) return VRKError::FileExchangeException;
        auto opened = open_beneath(folder.get(), std::span(&name, 1), O_PATH, at.closed);
        if (core::page_path::out_of_reach(opened.error)) continue;
        visit(index, name, std::move(text), opened);
    }
    return {};
}

}  // namespace

Closed closed_trees(const fs::path& user_folder) {
    const std::vector<fs::path> trusted = reader_lib::trusted_folders();
    return Closed(user_folder, trusted);
}

namespace {

// Whether file exchange may write into the opened folder `folder`: false for
// a folder the PKCS#11 library rule would load from under any path that shows
// it (its own, or through another mount of its file system), and for one
// whose place or mount cannot be read.
bool may_write_into(int folder) {
    // Judged under every path that shows it: a bind mount of a folder the
    // library rule passes is that folder.
    auto views = core::page_path::views_of(folder);
    if (!views) return false;
    // And where the write lands beneath it: an overlay's upper layer.
    const auto layers = core::page_path::write_layers_of(folder);
    if (!layers) return false;
    views->insert(views->end(), layers->begin(), layers->end());
    const auto trusted = reader_lib::trusted_folders();
    for (const auto& view : *views)
        if (reader_lib::folder_may_hold_libraries(view, trusted)) return false;
    return true;
}

// Whether the opened object is a regular file with more than one name: its
// other names cannot be judged (one may lie in a closed tree), so its content
// is not read. Writes never go into such a file: they replace the name.
bool linked_elsewhere(int file) {
    struct stat info {};
    if (::fstat(file, &info) != 0) return true;
    return S_ISREG(info.st_mode) && info.st_nlink > 1;
}

}  // namespace

bool making_refused(int base, std::span<const std::string> components, const Closed& closed) {
    core::Fd deepest(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto next = core::page_path::open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, closed);
        if (!next) {
            // Missing: made in the deepest that exists. Any other fault is the making's to answer.
            if (next.error != std::errc::no_such_file_or_directory) return false;
            return !deepest || !may_write_into(deepest.get()) ||
                   closed.holds_new(deepest.get(), components.subspan(i), false);
        }
        deepest = std::move(next.fd);
    }
    return false;
}

namespace {

// Every component but the last (none of none).
std::span<const std::string> all_but_last(std::span<const std::string> components) {
    return components.empty() ? components : components.first(components.size() - 1);
}

// Whether the access checker lets the user reach the opened object so.
bool may(const Fd& fd, platform::Access access) { return platform::has_access(fd.proc_path(), access); }

}  // namespace

std::error_code copy_over(int source, int folder, const std::string& name) {
    struct stat info {};
    if (::fstat(source, &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = temporary_name(name);
        raw = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       info.st_mode & 0777);
        if (raw < 0 && errno != EEXIST) return last_error();
    }
    if (raw < 0) return std::make_error_code(std::errc::file_exists);
    Fd out(raw);
    std::error_code error = copy_bytes(source, out.get());
    if (!error && ::fsync(out.get()) != 0) error = last_error();
    out = Fd();  // closed before the rename
    if (!error && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = last_error();
    if (error) ::unlinkat(folder, temp.c_str(), 0);
    return error;
}

namespace {

// The one check of a path a page names below an opened folder (`base`),
// through which every route reaches what a page names: InvalidInput when
// reaching it would leave the folder (a link whose target lies outside, or an
// object in a closed tree); otherwise what opening it gave (a descriptor, or
// why there is none). `flags` as for core::page_path::open_beneath.
Result<Opened> reach(int base, std::span<const std::string> components, int flags, const Closed& closed) {
    auto opened = open_beneath(base, components, flags, closed);
    if (leads_out(opened.error)) return VRKError::InvalidInput;
    return opened;
}

// What a type may be bound to when it is opened: a folder only (to work
// below it), or anything (the type's own path, examined as it is).
enum class Bound { folder, any };

// The type's own path of `at` (its components not followed): InvalidInput
// when it lies in a closed tree; otherwise what opening it gave.
Result<Opened> open_type(const Below& at, Bound bound) {
    auto opened = bound == Bound::folder ? open_folder(at.folder, at.closed)
                                         : core::page_path::open_bound(at.folder, at.closed);
    if (leads_out(opened.error)) return VRKError::InvalidInput;
    return opened;
}

// The folder `at` opened (O_PATH); `unreachable` when it cannot be,
// InvalidInput when reaching it would leave the type folder.
Result<Fd> open_checked(const Below& at, VRKError unreachable) {
    auto type_folder = open_type(at, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder) return unreachable;
    auto opened = reach(type_folder->fd.get(), at.components, O_PATH | O_DIRECTORY, at.closed);
    if (!opened) return opened.error();
    if (!*opened) return unreachable;
    return std::move(opened->fd);
}

// The folder `at` opened as open_checked does, passing the read test;
// ReadAccessException when it cannot be reached or read.
Result<Fd> open_readable(const Below& at) {
    auto opened = open_checked(at, VRKError::ReadAccessException);
    if (!opened) return opened.error();
    if (!may(*opened, platform::Access::read)) return VRKError::ReadAccessException;
    return opened;
}

// The parent folder of a file named by `components` below `folder`;
// FileExchangeException when it cannot be opened.
Result<Fd> open_parent(const Fd& folder, std::span<const std::string> components, const Closed& closed) {
    auto opened = reach(folder.get(), all_but_last(components), O_PATH | O_DIRECTORY, closed);
    if (!opened) return opened.error();
    if (!*opened) return VRKError::FileExchangeException;
    return std::move(opened->fd);
}

// A name about to be written over in `parent`: InvalidInput when what it
// names now lies out of reach (a link into a closed tree, say).
Result<void> writable_name(const Fd& parent, const std::string& name, const Closed& closed) {
    auto present = reach(parent.get(), std::span(&name, 1), O_PATH | O_NOFOLLOW, closed);
    if (!present) return present.error();
    return {};
}

}  // namespace

Below Below::then(std::span<const std::string> more) const {
    Below below = *this;
    below.components.insert(below.components.end(), more.begin(), more.end());
    return below;
}

std::string Below::text() const {
    std::string text = folder;
    for (const auto& component : components) {
        if (text.empty() || text.back() != '/') text += '/';
        text += component;
    }
    return text;
}

bool type_out_of_reach(const std::string& folder, const Closed& closed) { return closed.holds_path(folder); }

Result<std::optional<Fd>> probe(const Below& at) {
    // The type's own path may be a file; below it lies only what a folder holds.
    auto type_path = open_type(at, at.components.empty() ? Bound::any : Bound::folder);
    if (!type_path) return type_path.error();
    if (!*type_path) return std::optional<Fd>();
    if (at.components.empty()) return std::optional<Fd>(std::move(type_path->fd));
    auto opened = reach(type_path->fd.get(), at.components, O_PATH, at.closed);
    if (!opened) return opened.error();
    if (!*opened) return std::optional<Fd>();
    return std::optional<Fd>(std::move(opened->fd));
}

std::error_code make_folders(const Below& at, bool recursive) {
    auto type_folder = open_folder(at.folder, at.closed);
    if (!type_folder) return type_folder.error;
    const int base = type_folder.fd.get();
    const std::span<const std::string> components(at.components);
    if (components.empty()) return {};
    if (!recursive) {
        auto parent = open_beneath(base, all_but_last(components), O_PATH | O_DIRECTORY, at.closed);
        if (!parent) return parent.error;
        if (!may_write_into(parent.fd.get()) || at.closed.holds_new(parent.fd.get(), components.last(1), false))
            return core::page_path::out_of_reach_error();
        if (::mkdirat(parent.fd.get(), components.back().c_str(), 0777) != 0) return last_error();
        return {};
    }
    Fd parent;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto next = open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, at.closed);
        if (!next && next.error == std::errc::no_such_file_or_directory) {
            const int in = i == 0 ? base : parent.get();
            if (!may_write_into(in) || at.closed.holds_new(in, components.subspan(i, 1), false))
                return core::page_path::out_of_reach_error();
            if (::mkdirat(in, components[i].c_str(), 0777) != 0 && errno != EEXIST) return last_error();
            next = open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, at.closed);
        }
        if (!next) return next.error;
        parent = std::move(next.fd);
    }
    return {};
}

Result<Destination> destination(const Below& at, std::string name, bool make) {
    const auto hidden = [](const std::string& c) { return core::page_path::is_hidden(c); };
    if (std::any_of(at.components.begin(), at.components.end(), hidden) || hidden(name))
        return VRKError::InvalidInput;
    auto type_folder = open_type(at, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder) return VRKError::WriteAccessException;
    if (make) {
        if (!may(type_folder->fd, platform::Access::write)) return VRKError::WriteAccessException;
        const std::error_code made = make_folders(at, true);
        if (leads_out(made)) return VRKError::InvalidInput;
        if (made) return VRKError::WriteAccessException;
    }
    auto opened = reach(type_folder->fd.get(), at.components, O_PATH | O_DIRECTORY, at.closed);
    if (!opened) return opened.error();
    if (*opened && !may_write_into(opened->fd.get())) return VRKError::InvalidInput;
    if (*opened && !name.empty() && at.closed.holds_new(opened->fd.get(), std::span(&name, 1), false))
        return VRKError::InvalidInput;
    if (!*opened || !may(opened->fd, platform::Access::write)) return VRKError::WriteAccessException;
    std::string path = at.then(std::span(&name, 1)).text();
    return Destination{std::move(opened->fd), at, std::move(name), std::move(path)};
}

Result<Destination> new_folder(const Below& target, bool recursive) {
    auto type_folder = open_type(target, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder || !may(type_folder->fd, platform::Access::write)) return VRKError::WriteAccessException;
    const auto made = make_folders(target, recursive);
    if (leads_out(made)) return VRKError::InvalidInput;
    if (made) return VRKError::FileExchangeException;
    const std::span<const std::string> components(target.components);
    auto parent = open_beneath(type_folder->fd.get(), all_but_last(components), O_PATH | O_DIRECTORY, target.closed);
    if (!parent) return VRKError::FileExchangeException;
    Below at{target.folder, std::vector<std::string>(all_but_last(components).begin(), all_but_last(components).end()),
             target.closed};
    return Destination{std::move(parent.fd), std::move(at), components.back(), target.text()};
}

namespace {

// The destination of the file `file` below the opened folder `folder` (at
// `at`): its parent opened, one file exchange may write into (else
// InvalidInput), the name in it not leading out of reach, nor standing where
// a closed tree is (or above one, for a `folder` moved there).
Result<Destination> write_parent(const Fd& folder, const Below& at, std::span<const std::string> file,
                                 bool moved_folder) {
    auto parent = open_parent(folder, file, at.closed);
    if (!parent) return parent.error();
    if (!may_write_into(parent->get())) return VRKError::InvalidInput;
    if (at.closed.holds_new(parent->get(), file.last(1), moved_folder)) return VRKError::InvalidInput;
    if (auto target = writable_name(*parent, file.back(), at.closed); !target) return target.error();
    return Destination{std::move(*parent), at.then(all_but_last(file)), file.back(), at.then(file).text()};
}

// Whether the opened object is a folder (one that cannot be examined counts as one).
bool is_folder(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode);
}

}  // namespace

Result<Destination> transferred(Transfer how, const Below& from, std::span<const std::string> from_file,
                                const Below& to, std::span<const std::string> to_file) {
    auto source_folder = open_checked(from, VRKError::ReadAccessException);
    if (!source_folder) return source_folder.error();
    if (!may(*source_folder, platform::Access::read)) return VRKError::ReadAccessException;
    auto target_folder = open_checked(to, VRKError::WriteAccessException);
    if (!target_folder) return target_folder.error();
    if (!may(*target_folder, platform::Access::write)) return VRKError::WriteAccessException;

    auto source =
        reach(source_folder->get(), from_file, how == Transfer::copy ? O_RDONLY | O_NONBLOCK : O_PATH, from.closed);
    if (!source) return source.error();
    if (!*source) {
        // Something that cannot be opened for reading (a folder to copy) still exists.
        if (source->error == std::errc::no_such_file_or_directory || source->error == std::errc::not_a_directory)
            return VRKError::FileNotFoundException;
        return VRKError::FileExchangeException;
    }
    if (how == Transfer::copy && linked_elsewhere(source->fd.get())) return VRKError::InvalidInput;
    // Moving a folder that holds a closed tree would move the tree.
    if (how == Transfer::move && from.closed.holds_beneath(source->fd.get())) return VRKError::InvalidInput;
    auto source_parent = open_parent(*source_folder, from_file, from.closed);
    if (!source_parent) return source_parent.error();
    auto there = write_parent(*target_folder, to, to_file, how == Transfer::move && is_folder(source->fd.get()));
    if (!there) return there.error();

    std::error_code failed;
    if (how == Transfer::copy) {
        failed = copy_over(source->fd.get(), there->folder.get(), there->name);
    } else if (::renameat(source_parent->get(), from_file.back().c_str(), there->folder.get(), there->name.c_str()) !=
               0) {
        failed = last_error();
    }
    if (failed) return VRKError::FileExchangeException;
    return there;
}

Result<Destination> renamed(const Below& at, std::span<const std::string> from_file,
                            std::span<const std::string> to_file) {
    auto opened = open_checked(at, VRKError::ReadAccessException);
    if (!opened) return opened.error();
    if (!may(*opened, platform::Access::read)) return VRKError::ReadAccessException;
    if (!may(*opened, platform::Access::write)) return VRKError::WriteAccessException;
    auto source = reach(opened->get(), from_file, O_PATH, at.closed);
    if (!source) return source.error();
    if (!*source) return VRKError::FileNotFoundException;
    if (!may(source->fd, platform::Access::read)) return VRKError::ReadAccessException;
    if (at.closed.holds_beneath(source->fd.get())) return VRKError::InvalidInput;
    auto source_parent = open_parent(*opened, from_file, at.closed);
    if (!source_parent) return source_parent.error();
    auto there = write_parent(*opened, at, to_file, is_folder(source->fd.get()));
    if (!there) return there.error();
    if (::renameat(source_parent->get(), from_file.back().c_str(), there->folder.get(), there->name.c_str()) != 0)
        return VRKError::FileExchangeException;
    return there;
}

Inspected inspect(const Below& at, std::span<const std::string> file) {
    auto folder = open_readable(at);
    if (!folder) return Inspected{folder.error(), VRKError::FileExchangeException, {}};
    return Inspected{{}, reach(folder->get(), file, O_PATH, at.closed), at.then(file).text()};
}

Listing list_folder(const Below& at, const Pick& pick, const Visit& visit) {
    auto folder = open_readable(at);
    if (!folder) return Listing{folder.error(), {}};
    auto names = entry_names(*folder);
    if (!names) return Listing{{}, VRKError::ReadAccessException};
    const auto shown = pick(reachable(*folder, std::move(*names), at.closed));
    return Listing{{}, visit_entries(*folder, at, shown, 0, visit)};
}

Result<void> list_type_folders(std::span<const Below> folders, const Visit& visit) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // A type folder that is missing, or out of reach, is skipped.
        const Below& at = folders[i];
        auto folder = open_folder(at.folder, at.closed);
        if (!folder) continue;
        auto names = entry_names(folder.fd);
        if (!names) continue;
        const auto shown = reachable(folder.fd, std::move(*names), at.closed);
        if (auto visited = visit_entries(folder.fd, at, shown, i, visit); !visited) return visited;
    }
    return {};
}

Readable open_content(const Below& at, std::span<const std::string> file) {
    auto folder = open_readable(at);
    if (!folder) return Readable{folder.error()};
    auto opened = reach(folder->get(), file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, at.closed);
    if (!opened) return Readable{{}, opened.error()};
    struct stat info {};
    if (!*opened || ::fstat(opened->fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Readable{};
    if (info.st_nlink > 1) return Readable{{}, VRKError::InvalidInput};
    return Readable{{}, Content{std::move(opened->fd), static_cast<std::uint64_t>(info.st_size), at.then(file).text()}};
}

std::string debug_text(const std::error_code& error) {
    std::string_view kind = "Uncategorized";
    switch (error.value()) {
        case ENOENT: kind = "NotFound"; break;
        case EACCES:
        case EPERM: kind = "PermissionDenied"; break;
        case EEXIST: kind = "AlreadyExists"; break;
        case ENOTDIR: kind = "NotADirectory"; break;
        case EXDEV: kind = "CrossesDevices"; break;
        case ENOSPC: kind = "StorageFull"; break;
        case EROFS: kind = "ReadOnlyFilesystem"; break;
        default: break;
    }
    return "Os { code: " + std::to_string(error.value()) + ", kind: " + std::string(kind) + ", message: " +
           log::quoted(error.message()) + " }";
}

}  // namespace vrk::modules::mod_filex
