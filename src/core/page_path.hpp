// The one check of path pieces that pages and settings name, and of the
// places they reach.
//
// Pages name files and folders by pieces (a type folder's relative path, a
// file name, an export file name); every piece goes through here before it
// reaches the file system, so no page-named piece can climb out of the folder
// it is bound to or be read differently on another platform.
//
// Work below a bound folder goes through a descriptor of that folder: the
// folder is made canonical when it is used, opened once, and every path below
// it is resolved by the kernel with the rule "beneath this folder" (no "..",
// no absolute link, no link whose target lies outside). A path that would
// leave the folder fails with `std::errc::cross_device_link`, see leads_out().
//
// What is opened is then judged as the kernel opened it, never by the text
// that named it (see Closed): its place (where the kernel resolved it) and
// its place within its file system hold no hidden component ("~/.ssh" stays
// out of reach by any spelling, link, stored folder or bind mount), and
// neither it nor any folder above it is one of the closed trees (vrk-api's
// user folder, /proc, /sys, /dev, the XDG runtime folder, and what a caller
// adds), found by identity (device and inode, so another mount
// of a tree is the tree) and by its place within its file system (its mount's
// root in /proc/self/mountinfo and the path below the mount point, so a bind
// mount of a folder inside a tree is inside the tree), nor lies on a file
// system that is closed wherever it is mounted (procfs, sysfs, devpts, mqueue
// by kind; the file systems of /dev and /dev/shm by device number). A file
// system that shows other folders is refused (an overlay, but for the root
// file system, which is judged by its layers; a FUSE file system).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"

namespace vrk::core::page_path {

// A plain name: one non-empty path component that stays where it is put.
// Refused: "" , "." and "..", any '/' or '\\', a ':' (a drive or stream
// prefix elsewhere), and NUL or any other control character (C0 and DEL).
bool is_plain_name(std::string_view name) noexcept;

// Whether a component a page names is hidden (begins with ".").
bool is_hidden(std::string_view component) noexcept;

// Whether a path a page names from the root ("/home/u/.ssh", "C:\\x\\.git")
// holds a hidden component, split at both '/' and '\\'.
bool shows_hidden(std::string_view path) noexcept;

// The components of one relative piece a page names ("in", "a/b", "a\\b"),
// split at both '/' and '\\' on every platform. Nothing when a component is
// empty (a leading, doubled or trailing separator, or the empty piece), hidden
// (".", ".." and every other name beginning with "."), or holds a ':' or NUL.
std::optional<std::vector<std::string>> split_relative(std::string_view piece);

// The components of a list of pieces, in order; nothing when any piece is
// refused. An empty list gives no component.
std::optional<std::vector<std::string>> split_relative(std::span<const std::string> pieces);

// An absolute path made canonical (every link resolved, no "." or ".."), for a
// path a page or a setting names from the root; nothing when it is empty,
// relative, holds NUL, or does not exist.
std::optional<std::filesystem::path> canonical_absolute(const std::filesystem::path& path);

// Where an object lies within its file system, whatever mount shows it: the
// file system's device (as /proc/self/mountinfo gives it) and the path from
// the file system's own root.
struct FsPlace {
    dev_t device = 0;
    std::string path;
    bool operator==(const FsPlace&) const = default;
    // Whether `other` is this place or lies below it, on the same file system.
    bool holds(const FsPlace& other) const;
};

struct Mount;  // see core/mount_info.hpp

// The places no page reaches. Out of reach: a place with a hidden component
// (a name beginning with "."), one of the closed trees or anything inside
// one, and anything on a closed file system.
class Closed {
public:
    // The kernel's trees and file systems, and the XDG runtime folder
    // ($XDG_RUNTIME_DIR when absolute, else /run/user/<uid>).
    Closed();
    // Those, `user_folder`, and every folder of `more`. A tree that does not
    // exist is kept by its path (lexically normal, and as far as its existing
    // parts lead when a link stands above it), so that nothing is made there.
    explicit Closed(const std::filesystem::path& user_folder, std::span<const std::filesystem::path> more = {});

    // Whether the canonical absolute path `canonical` is held, by its text:
    // it has a hidden component, or it is a tree's path or lies below it.
    bool holds(const std::filesystem::path& canonical) const;
    // Whether what `path` names (links followed) is held, judged as holds(fd)
    // does once opened; a path that cannot be opened is held only as far as
    // its text says.
    bool holds_path(const std::filesystem::path& path) const;
    // Whether the opened object is held: by its place (a hidden component, a
    // tree's path), by the identity of the object and of every folder above it
    // (walked by ".." from the object itself: a tree reached through another
    // mount is the tree), by the place within its file system of the object
    // and of the first folder met in each other mount on the way up (a bind
    // mount of a folder inside a tree), and by their file systems. An object
    // whose place, mount or parents cannot be read counts as held.
    // A mount's root within its file system counts as a place: a bind mount of
    // a hidden folder is hidden. A file system that shows other folders is
    // judged by them: an overlay (whose layers are known only by the text
    // they were named by, which may no longer show what they were) is held,
    // but for the root file system a container was started on, whose layers
    // (its folder, and the object's place below it, as this namespace shows
    // them; a layer this namespace does not show by its text alone) pass the
    // same rules; a FUSE file system (which may mirror any folder) is held.
    bool holds(int fd) const;
    // Whether the opened folder is a closed tree or holds one beneath it (by
    // the trees' paths, their places within their file systems, and the
    // folders now above them): moving it would move the tree. An object that
    // cannot be examined counts as holding one; a non-folder holds none.
    bool holds_beneath(int folder) const;
    // Whether an object that would stand at `names` below the opened folder
    // `parent` (made there, or moved or renamed there) would be a closed tree
    // or lie inside one, by the path it would have under every path that
    // shows the folder, against the trees' paths; with `folder` (a folder
    // moved there, which may hold the rest of a tree's path), also when it
    // would stand above a tree. Held when the folder's paths cannot be told.
    bool holds_new(int parent, std::span<const std::string> names, bool folder) const;

private:
    struct Tree {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        bool known = false;
        std::optional<FsPlace> within;  // its place within its file system
    };
    explicit Closed(int /*none*/) {}
    void add(const std::filesystem::path& path);
    // holds(fd), `depth` layers down an overlay of overlays.
    bool holds_at(int fd, int depth) const;
    // Whether the object (`info` its status) is a tree or on a closed file system.
    bool closed_object(int fd, const struct stat& info) const;
    // Whether the place within its file system of `fd` (found at `place`) is
    // hidden or lies in a tree, or a layer its file system shows is held.
    bool closed_within(int fd, const std::filesystem::path& place, int depth) const;
    // Whether the overlay layer `layer` of `mount` is held where it shows the
    // object at `within` (its path within the overlay).
    bool closed_layer(const std::string& layer, const Mount& mount, const std::string& within, int depth) const;
    std::vector<Tree> trees_;
    std::vector<dev_t> devices_;  // file systems closed wherever they are mounted
};

// Where the kernel resolved the opened object: its canonical absolute path
// (read from /proc/self/fd); nothing when it cannot be read, or the object
// has no name any more.
std::optional<std::filesystem::path> place_of(int fd);

// The place within its file system of the opened object found at `place`
// (see place_of()): its mount (by mount id) looked up in /proc/self/mountinfo,
// the mount's root joined with the path below its mount point; nothing when
// it cannot be told. Blocking (reads /proc): on the pool only.
std::optional<FsPlace> fs_place_of(int fd, const std::filesystem::path& place);

// Every path of this mount namespace that shows the opened object: its own
// place, and its path below each other mount of its file system whose root
// holds it (a bind mount of a folder above it), each kept only when it names
// that very object now. Nothing when its place or mount cannot be told.
// Blocking: on the pool only.
std::optional<std::vector<std::filesystem::path>> views_of(int fd);

// Where a write into the opened folder lands besides the folder itself, on
// a file system that shows other folders: for an overlay, the folder's place
// in its upper layer (the deepest of its folders there, since a write copies
// the rest up); none for another file system, or an upper layer this
// namespace does not show. Nothing when it cannot be told (a FUSE file
// system). Blocking: on the pool only.
std::optional<std::vector<std::filesystem::path>> write_layers_of(int fd);

// The error of a place that is out of reach (see out_of_reach()).
std::error_code out_of_reach_error() noexcept;

// The system error of the call that just failed (errno), as an error_code.
std::error_code last_error() noexcept;

// A descriptor, or why there is none.
struct Opened {
    Fd fd;
    std::error_code error;
    explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

// Opens a bound folder: made canonical now (it may have been replaced by a
// link since it was bound), then opened as a folder (O_PATH). A folder that
// `closed` holds is not opened: out of reach (see out_of_reach()).
Opened open_folder(const std::filesystem::path& folder, const Closed& closed);

// Opens a bound path as open_folder does, whatever it is: a folder, or the
// regular file a type may be bound to.
Opened open_bound(const std::filesystem::path& path, const Closed& closed);

// Opens `components` below the folder `base` (an open descriptor), links
// followed only while they stay beneath it. `flags` are open(2) flags
// (O_PATH, O_RDONLY, O_DIRECTORY...). No component opens `base` itself. An
// object that `closed` holds is out of reach; it is found with O_PATH first,
// so it is never opened for reading or writing.
Opened open_beneath(int base, std::span<const std::string> components, int flags, const Closed& closed);

// Whether an error says the path would have left its folder: through "..", a
// link, or into a closed tree.
bool leads_out(const std::error_code& error) noexcept;

// Whether an error says the path leads into a closed tree.
bool out_of_reach(const std::error_code& error) noexcept;

}  // namespace vrk::core::page_path
