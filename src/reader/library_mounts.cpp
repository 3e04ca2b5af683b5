// Whether what a mount shows is root's alone to change, for the library rule.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/mount_info.hpp"
#include "core/page_path.hpp"
#include "reader/library_file_check.hpp"

namespace vrk::reader_lib {

namespace {

namespace mounts = core::page_path;
using core::Fd;

// Overlays of overlays are followed this far (the kernel stacks them two
// deep), and no more layers than this are opened for one judgement.
constexpr int kMaxDepth = 4;
constexpr int kMaxLayers = 256;

bool root_alone(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The nearest folder of the absolute path `path` that exists, found by
// leaving names off its end; none when a name cannot be examined.
Fd nearest_shown(const std::string& path) {
    for (std::filesystem::path at = std::filesystem::path(path).lexically_normal();; at = at.parent_path()) {
        Fd opened(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (opened || (errno != ENOENT && errno != ENOTDIR) || !at.has_relative_path()) return opened;
    }
}

struct Judgement {
    int layers = 0;

    bool mount_root_alone(std::uint64_t id, int depth);

    // The opened folder `folder` and every folder above it (walked by ".."
    // from it, not by any path's text): each a folder of root's that nobody
    // else may write, on a mount whose folders are root's alone. The mount
    // `covering` is not judged again (an overlay mounted over its own layer).
    bool folders_root_alone(int folder, int depth, std::uint64_t covering) {
        struct stat root {};
        if (::stat("/", &root) != 0) return false;
        Fd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        for (int steps = 0; at && steps < 4096; ++steps) {
            struct stat status {};
            std::uint64_t mount = 0;
            if (!mounts::status_of(at.get(), status, mount) || !S_ISDIR(status.st_mode) || !root_alone(status))
                return false;
            if (mount != covering && !mount_root_alone(mount, depth)) return false;
            if (same_object(status, root)) return true;
            Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat above {};
            // A folder that is its own parent is a root: this process's, or none it can reach beyond.
            if (up && ::fstat(up.get(), &above) == 0 && same_object(above, status)) return true;
            at = std::move(up);
        }
        return false;
    }

    // The layer folder `layer` of the overlay `overlay`, as this namespace opens it now.
    bool layer_root_alone(const std::string& layer, const mounts::Mount& overlay, int depth) {
        if (++layers > kMaxLayers) return false;
        if (layer.empty() || layer.front() != '/') return false;  // named relative: nothing to judge it by
        Fd opened(::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened) {
            // Not shown here: named in a mount namespace of its own (as
            // systemd-sysext names a system extension's images), or moved
            // away since. On an overlay no write reaches (no upper layer) it
            // counts where only root could have made or moved what stood at
            // its path: the nearest folder of that path shown here passes.
            if ((errno != ENOENT && errno != ENOTDIR) || !overlay.upper.empty()) return false;
            opened = nearest_shown(layer);
            if (!opened) return false;
        }
        struct stat status {};
        std::uint64_t mount = 0;
        if (!mounts::status_of(opened.get(), status, mount)) return false;
        // The overlay mounted over its own layer (a system extension's over
        // the folder it extends): the folder it covers is judged by what the
        // overlay shows there and by the folders above it.
        return folders_root_alone(opened.get(), depth + 1, mount == overlay.id ? mount : 0);
    }
};

bool Judgement::mount_root_alone(std::uint64_t id, int depth) {
    const auto mount = mounts::find_mount(id);
    if (!mount) return false;
    if (mount->untold) return false;  // a FUSE file system may mirror any folder
    if (!mount->overlay || mounts::shows_root_file_system(*mount)) return true;
    if (depth >= kMaxDepth || mount->layers.empty()) return false;
    for (const auto& layer : mount->layers)
        if (!layer_root_alone(layer, *mount, depth)) return false;
    return true;
}

}  // namespace

bool shown_by_root_alone(int fd) {
    struct stat status {};
    std::uint64_t mount = 0;
    if (!mounts::status_of(fd, status, mount)) return false;
    return Judgement{}.mount_root_alone(mount, 0);
}

bool on_overlay_others_may_change(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder, ec);
    if (ec) return true;
    for (std::filesystem::path at = real;; at = at.parent_path()) {
        Fd opened(::open(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened || !shown_by_root_alone(opened.get())) return true;
        if (!at.has_relative_path()) return false;  // the root folder
    }
}

}  // namespace vrk::reader_lib
