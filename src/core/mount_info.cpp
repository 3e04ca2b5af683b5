#include "core/mount_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vrk::core::page_path {

namespace {


// A field of mountinfo with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  const auto digit = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      text += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    text += field[i];
  }
  return text;
}

// The folders of an overlay's layer option: "lowerdir" is a list split at
// ':' ("\\:" stands for a ':' in a name, "::" before the data-only layers);
// the other options name one folder each.
void add_layers(Mount& mount, std::string_view name, const std::string& value) {
  const bool list = name == "lowerdir";
  std::string folder;
  const auto add = [&] {
    if (folder.empty()) return;
    mount.layers.push_back(std::move(folder));
    folder.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (list && value[i] == '\\' && i + 1 < value.size()) {
      folder += value[++i];
    } else if (list && value[i] == ':') {
      add();
    } else {
      folder += value[i];
    }
  }
  if (name == "upperdir") mount.upper = folder;
  add();
}

// What the file system of kind `kind` with the options `options` shows of
// other folders (see Mount).
void shown_folders(Mount& mount, std::string_view kind, std::string_view options) {
  if (kind == "fuse" || kind.starts_with("fuse.")) {
    mount.untold = true;  // a FUSE file system may mirror any folder (fuseblk shows a device)
    return;
  }
  if (kind != "overlay") return;
  mount.overlay = true;
  // Options are split at ','; a ',' inside a value is escaped.
  while (!options.empty()) {
    const auto comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    const auto equals = option.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = option.substr(0, equals);
    if (name == "lowerdir" || name == "lowerdir+" || name == "datadir+" || name == "upperdir" || name == "workdir")
      add_layers(mount, name, unescaped(option.substr(equals + 1)));
  }
}

}  // namespace

bool shows_root_file_system(const Mount& mount) {
  struct stat root {};
  return ::stat("/", &root) == 0 && root.st_dev == mount.device;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::array<std::string_view, 5> fields{};
    std::size_t count = 0;
    while (count < fields.size() && !line.empty()) {
      const auto space = line.find(' ');
      fields[count++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (count < fields.size()) continue;
    Mount mount;
    const std::string id(fields[0]);
    const std::string device(fields[2]);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
    mount.id = std::strtoull(id.c_str(), nullptr, 10);
    mount.device = makedev(major_number, minor_number);
    mount.root = unescaped(fields[3]);
    mount.point = unescaped(fields[4]);
    if (mount.root.empty() || mount.root[0] != '/' || mount.point.empty() || mount.point[0] != '/') continue;
    // The optional fields end at " - "; then the kind, the source and the file system's options.
    const auto separator = line.find(" - ");
    if (separator != std::string_view::npos) {
      std::string_view rest = line.substr(separator + 3);
      const auto kind_end = rest.find(' ');
      const std::string_view kind = rest.substr(0, kind_end);
      std::string_view options;
      if (kind_end != std::string_view::npos) {
        const auto source_end = rest.find(' ', kind_end + 1);
        if (source_end != std::string_view::npos) options = rest.substr(source_end + 1);
      }
      shown_folders(mount, kind, options);
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

namespace {

// The mounts of this process's namespace, read again only when the kernel
// says they changed (poll's POLLPRI on the open mountinfo file), or when a
// mount is asked for that the table does not hold.
class MountTable {
public:
  using Table = std::shared_ptr<const std::vector<Mount>>;

  static MountTable& instance() {
    static MountTable table;
    return table;
  }

  Table current(bool again = false) {
    std::lock_guard lock(mutex_);
    // A forked child (which may have a namespace of its own) opens its own:
    // the file and its change mark would be the parent's.
    if (const pid_t self = ::getpid(); self != owner_) {
      if (file_ >= 0) ::close(file_);
      file_ = -1;
      table_.reset();
      owner_ = self;
    }
    if (file_ < 0) file_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (file_ < 0) return {};
    pollfd changed{file_, POLLPRI, 0};
    const bool moved = ::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0;
    if (!table_ || moved || again) table_ = read();
    return table_;
  }

  std::optional<Mount> find(std::uint64_t id) {
    for (const bool again : {false, true}) {
      const Table table = current(again);
      if (!table) return std::nullopt;
      for (const auto& mount : *table)
        if (mount.id == id) return mount;
    }
    return std::nullopt;
  }

private:
  Table read() {
    if (::lseek(file_, 0, SEEK_SET) != 0) return {};
    std::string text;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      const ssize_t n = ::read(file_, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return std::make_shared<const std::vector<Mount>>(parse_mountinfo(text));
  }

  std::mutex mutex_;
  pid_t owner_ = 0;
  int file_ = -1;
  Table table_;
};

}  // namespace

std::shared_ptr<const std::vector<Mount>> current_mounts() { return MountTable::instance().current(); }

std::optional<Mount> find_mount(std::uint64_t id) { return MountTable::instance().find(id); }

bool status_of(int fd, struct stat& info, std::uint64_t& mount) {
  struct statx extended {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &extended) != 0)
    return false;
  info = {};
  info.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
  info.st_ino = extended.stx_ino;
  info.st_mode = extended.stx_mode;
  info.st_nlink = extended.stx_nlink;
  info.st_uid = extended.stx_uid;
  info.st_gid = extended.stx_gid;
  if ((extended.stx_mask & STATX_MNT_ID) != 0) {
    mount = extended.stx_mnt_id;
    return true;
  }
  const std::string fdinfo = "/proc/self/fdinfo/" + std::to_string(fd);
  const int file = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  std::array<char, 1024> text{};
  const ssize_t n = ::read(file, text.data(), text.size() - 1);
  ::close(file);
  if (n <= 0) return false;
  const std::string_view read(text.data(), static_cast<std::size_t>(n));
  const auto at = read.find("mnt_id:");
  if (at == std::string_view::npos) return false;
  mount = std::strtoull(text.data() + at + 7, nullptr, 10);
  return true;
}

std::optional<Mount> mount_of(int fd) {
  struct stat info {};
  std::uint64_t id = 0;
  if (!status_of(fd, info, id)) return std::nullopt;
  return find_mount(id);
}

}  // namespace vrk::core::page_path
