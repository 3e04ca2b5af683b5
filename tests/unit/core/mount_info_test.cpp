#include "core/mount_info.hpp"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace vrk::core::page_path {
namespace {

// What a mountinfo line says of the folders its file system shows.
TEST(MountInfo, TheFoldersAFileSystemShows) {
  struct Case {
    std::string line;
    std::vector<std::string> layers;
    std::string upper;
    bool overlay = false;
    bool untold = false;
  };
  const std::vector<Case> cases{
      {"32 2 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard", {}, ""},
      // Layers in order; a ':' in a name is "\:" (its backslash escaped by
      // mountinfo), a space and a ',' octal escapes; other options ignored.
      {"90 32 0:50 / /m/ov rw,relatime - overlay overlay "
       "rw,lowerdir=/a\\134:b:/l\\0402,upperdir=/u\\054p,workdir=/w,redirect_dir=on,uuid=on",
       {"/a:b", "/l 2", "/u,p", "/w"},
       "/u,p",
       true},
      // Data-only layers after "::", and layers given one by one.
      {"91 32 0:51 / /m/ro ro - overlay overlay ro,lowerdir=/x::/data", {"/x", "/data"}, "", true},
      {"92 32 0:52 / /m/new rw - overlay overlay rw,lowerdir+=/p,lowerdir+=/q,datadir+=/d,upperdir=/u,workdir=/w",
       {"/p", "/q", "/d", "/u", "/w"},
       "/u",
       true},
      // Named from the mounter's folder: kept as named.
      {"93 32 0:53 / / rw - overlay overlay rw,lowerdir=l/A:l/B,upperdir=/var/u,workdir=/var/w",
       {"l/A", "l/B", "/var/u", "/var/w"},
       "/var/u",
       true},
      // FUSE may mirror any folder; fuseblk shows a device.
      {"94 32 0:54 / /m/fs rw - fuse.sshfs host:/ rw,user_id=0,group_id=0", {}, "", false, true},
      {"95 32 0:55 / /m/f rw - fuse bindfs rw,user_id=0", {}, "", false, true},
      // Not an overlay by its source's name.
      {"97 32 0:56 / /m/o rw - tmpfs overlay rw,lowerdir=/x", {}, ""},
      {"96 32 8:1 / /m/ntfs rw - fuseblk /dev/sda1 rw,user_id=0", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto mounts = parse_mountinfo(c.line + "\n");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].layers, c.layers);
    EXPECT_EQ(mounts[0].upper, c.upper);
    EXPECT_EQ(mounts[0].overlay, c.overlay);
    EXPECT_EQ(mounts[0].untold, c.untold);
  }
  // The fields before the options are read as before.
  const auto mounts = parse_mountinfo("90 32 0:50 /sub /m/a\\040b rw - overlay overlay rw,lowerdir=/a:/b\n");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].id, 90u);
  EXPECT_EQ(mounts[0].device, makedev(0, 50));
  EXPECT_EQ(mounts[0].root, "/sub");
  EXPECT_EQ(mounts[0].point, "/m/a b");
}

}  // namespace
}  // namespace vrk::core::page_path
