// The mounts of this process's mount namespace, as /proc/self/mountinfo
// tells them, and the mount an opened object is on (by its mount id).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::core::page_path {

// One line of /proc/self/mountinfo: the mount's id, its file system's
// device, the folder of that file system it shows (its root) and where; and,
// for a file system that shows other folders, those folders (an overlay's
// layers, from its options) or that it shows folders no one can tell (a FUSE
// file system). An overlay's layers are only the text they were named by
// when it was mounted: the kernel keeps no other trace of them here, and
// their paths may since have been unmounted, renamed or replaced.
struct Mount {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string root;
  std::string point;
  std::vector<std::string> layers;  // lower, upper and work folders, as named when mounted
  std::string upper;                // where writes land ("" for none)
  bool overlay = false;
  bool untold = false;
};


// Whether the mount shows the file system of this process's root folder
// (a container's root overlay, say).
bool shows_root_file_system(const Mount& mount);

// The mounts of a mountinfo text, in its order; a line that cannot be read is left out.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The mounts of this namespace, read again only when the kernel says they
// changed; nothing when they cannot be read. Blocking (reads /proc).
std::shared_ptr<const std::vector<Mount>> current_mounts();

// The mount of id `id` (the table read again once when it holds none).
std::optional<Mount> find_mount(std::uint64_t id);

// The status and mount id of the opened object (statx, else the mount id
// from /proc/self/fdinfo), links not followed.
bool status_of(int fd, struct stat& info, std::uint64_t& mount);

// The mount the opened object is on, by its mount id.
std::optional<Mount> mount_of(int fd);

}  // namespace vrk::core::page_path
