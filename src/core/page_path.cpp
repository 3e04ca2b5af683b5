#include "core/page_path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/mount_info.hpp"

namespace vrk::core::page_path {

namespace fs = std::filesystem;

bool is_plain_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool is_hidden(std::string_view component) noexcept { return !component.empty() && component.front() == '.'; }

bool shows_hidden(std::string_view path) noexcept {
  while (true) {
    const auto separator = path.find_first_of("/\\");
    if (is_hidden(path.substr(0, separator))) return true;
    if (separator == std::string_view::npos) return false;
    path.remove_prefix(separator + 1);
  }
}

std::optional<std::vector<std::string>> split_relative(std::string_view piece) {
  std::vector<std::string> components;
  while (true) {
    const auto separator = piece.find_first_of("/\\");
    const std::string_view component = piece.substr(0, separator);
    if (component.empty() || is_hidden(component)) return std::nullopt;
    if (component.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return std::nullopt;
    components.emplace_back(component);
    if (separator == std::string_view::npos) return components;
    piece.remove_prefix(separator + 1);
  }
}

std::optional<std::vector<std::string>> split_relative(std::span<const std::string> pieces) {
  std::vector<std::string> components;
  for (const auto& piece : pieces) {
    auto split = split_relative(piece);
    if (!split) return std::nullopt;
    for (auto& component : *split) components.push_back(std::move(component));
  }
  return components;
}

std::optional<fs::path> canonical_absolute(const fs::path& path) {
  const auto& text = path.native();
  if (text.empty() || !path.is_absolute() || text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// ---- the closed trees

namespace {

constexpr std::array<const char*, 3> kKernelTrees{"/proc", "/sys", "/dev"};
// The POSIX message-queue file system (the kernel's ipc/mqueue.c; not in the uapi headers).
constexpr unsigned long kMqueueMagic = 0x19800202;
// File systems closed by kind wherever they are mounted.
constexpr std::array<unsigned long, 4> kClosedKinds{PROC_SUPER_MAGIC, SYSFS_MAGIC, DEVPTS_SUPER_MAGIC, kMqueueMagic};

// The refusal of an object in a closed tree: an error of our own, so that no
// system error is read as one.
class ReachCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "page_path"; }
  std::string message(int) const override { return "out of reach"; }
};

const std::error_category& reach_category() {
  static const ReachCategory category;
  return category;
}

std::error_code closed_error() { return {1, reach_category()}; }

bool shows_hidden_place(const std::string& place) {
  for (std::size_t at = place.find('/'); at != std::string::npos; at = place.find('/', at + 1))
    if (at + 1 < place.size() && place[at + 1] == '.') return true;
  return false;
}

// The XDG runtime folder: $XDG_RUNTIME_DIR when it is absolute, else /run/user/<uid>.
fs::path runtime_folder() {
  if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && set[0] == '/') return set;
  return fs::path("/run/user") / std::to_string(::geteuid());
}

// The file systems of /dev and /dev/shm, each when it is a mount of its own
// (a /dev that is a plain folder of the root file system closes no device).
std::vector<dev_t> kernel_devices() {
  std::vector<dev_t> devices;
  struct stat root {};
  if (::stat("/", &root) != 0) return devices;
  std::vector<dev_t> seen{root.st_dev};
  for (const char* tree : {"/dev", "/dev/shm"}) {
    struct stat info {};
    if (::stat(tree, &info) != 0) continue;
    if (std::find(seen.begin(), seen.end(), info.st_dev) != seen.end()) continue;
    seen.push_back(info.st_dev);
    devices.push_back(info.st_dev);
  }
  return devices;
}

}  // namespace

std::error_code out_of_reach_error() noexcept { return closed_error(); }

std::optional<fs::path> place_of(int fd) {
  std::array<char, 4096> place{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), place.data(), place.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= place.size() || place[0] != '/') return std::nullopt;
  std::string text(place.data(), static_cast<std::size_t>(n));
  // An object whose name is gone reads "<old path> (deleted)": no place.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_nlink == 0) return std::nullopt;
  return fs::path(std::move(text));
}

// ---- mounts

namespace {

// The path below `point` of `place` ("" for the point itself, else "/..."); nothing when it is not below it.
std::optional<std::string> below_point(const std::string& place, const std::string& point) {
  if (point == "/") return place == "/" ? std::string() : place;
  if (place == point) return std::string();
  if (place.size() > point.size() && place.compare(0, point.size(), point) == 0 && place[point.size()] == '/')
    return place.substr(point.size());
  return std::nullopt;
}

std::string joined(const std::string& folder, const std::string& below) {
  if (below.empty()) return folder;
  return folder == "/" ? below : folder + below;
}

std::optional<FsPlace> within_mount(const Mount& mount, const std::string& place) {
  auto below = below_point(place, mount.point);
  if (!below) return std::nullopt;
  return FsPlace{mount.device, joined(mount.root, *below)};
}

}  // namespace

bool FsPlace::holds(const FsPlace& other) const {
  if (device != other.device) return false;
  if (path == "/" || other.path == path) return true;
  return other.path.size() > path.size() && other.path.compare(0, path.size(), path) == 0 &&
         other.path[path.size()] == '/';
}

namespace {

// A layer folder joined with the path of an object within the overlay ("/..." or "/").
std::string in_layer(const std::string& layer, const std::string& within) {
  if (within == "/") return layer;
  return layer.back() == '/' ? layer + within.substr(1) : layer + within;
}

// The objects `within` (a path from the layer's root) names below the opened
// layer `layer`, deepest last: as far as they exist there.
std::vector<Fd> objects_in_layer(int layer, const std::string& within) {
  std::vector<Fd> found;
  std::string relative;
  for (std::size_t at = 1; at < within.size();) {
    const auto end = std::min(within.find('/', at), within.size());
    if (!relative.empty()) relative += '/';
    relative += within.substr(at, end - at);
    at = end + 1;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, layer, relative.c_str(), &how, sizeof how);
    if (fd < 0) break;
    found.emplace_back(static_cast<int>(fd));
  }
  return found;
}

}  // namespace

std::optional<FsPlace> fs_place_of(int fd, const fs::path& place) {
  const auto mount = mount_of(fd);
  if (!mount) return std::nullopt;
  return within_mount(*mount, place.native());
}

std::optional<std::vector<fs::path>> write_layers_of(int fd) {
  auto place = place_of(fd);
  if (!place) return std::nullopt;
  const auto mount = mount_of(fd);
  if (!mount) return std::nullopt;
  if (mount->untold) return std::nullopt;
  std::vector<fs::path> layers;
  if (mount->upper.empty()) return layers;
  const auto within = within_mount(*mount, place->native());
  if (!within) return std::nullopt;
  // Not shown in this namespace (named from a folder that is gone, or not
  // there): reached only through the overlay.
  if (mount->upper.front() != '/') return layers;
  Fd upper(::open(mount->upper.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!upper) return layers;
  // A write copies the missing folders up below the deepest one that exists there.
  const auto folders = objects_in_layer(upper.get(), within->path);
  auto shown = place_of(folders.empty() ? upper.get() : folders.back().get());
  if (!shown) return std::nullopt;
  layers.push_back(std::move(*shown));
  return layers;
}

std::optional<std::vector<fs::path>> views_of(int fd) {
  auto place = place_of(fd);
  if (!place) return std::nullopt;
  struct stat info {};
  std::uint64_t id = 0;
  if (!status_of(fd, info, id)) return std::nullopt;
  const auto own = find_mount(id);
  if (!own) return std::nullopt;
  const auto within = within_mount(*own, place->native());
  if (!within) return std::nullopt;
  const auto table = current_mounts();
  if (!table) return std::nullopt;
  std::vector<fs::path> views{std::move(*place)};
  for (const auto& mount : *table) {
    if (mount.id == own->id || mount.device != within->device) continue;
    auto below = below_point(within->path, mount.root);
    if (!below) continue;
    fs::path view = joined(mount.point, *below);
    // Kept only while it shows this very object (a later mount may cover it).
    struct stat seen {};
    if (::stat(view.c_str(), &seen) != 0 || seen.st_dev != info.st_dev || seen.st_ino != info.st_ino) continue;
    if (std::find(views.begin(), views.end(), view) == views.end()) views.push_back(std::move(view));
  }
  return views;
}

Closed::Closed() {
  // The kernel's trees and file systems do not move: looked up once.
  static const Closed kernel = [] {
    Closed trees(0);
    for (const char* tree : kKernelTrees) trees.add(tree);
    trees.devices_ = kernel_devices();
    return trees;
  }();
  trees_ = kernel.trees_;
  devices_ = kernel.devices_;
  add(runtime_folder());
}

Closed::Closed(const fs::path& user_folder, std::span<const fs::path> more) : Closed() {
  std::error_code error;
  auto absolute = fs::absolute(user_folder, error);
  if (!error && !user_folder.empty()) add(absolute);
  for (const auto& tree : more)
    if (tree.is_absolute()) add(tree);
}

namespace {

std::string without_trailing_separator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void Closed::add(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  Tree tree;
  tree.path = without_trailing_separator((error ? path.lexically_normal() : canonical).string());
  struct stat info {};
  if (::stat(tree.path.c_str(), &info) == 0) {
    tree.device = info.st_dev;
    tree.inode = info.st_ino;
    tree.known = true;
    if (Fd opened(::open(tree.path.c_str(), O_PATH | O_CLOEXEC)); opened)
      if (const auto place = place_of(opened.get())) tree.within = fs_place_of(opened.get(), *place);
  } else {
    // Not there yet: kept by its path, and by the path its existing parts
    // lead to (a link above it), so that no page makes it.
    const auto through = fs::weakly_canonical(path, error);
    if (!error) {
      if (auto led = without_trailing_separator(through.lexically_normal().string()); led != tree.path) {
        Tree through_link;
        through_link.path = std::move(led);
        trees_.push_back(std::move(through_link));
      }
    }
  }
  trees_.push_back(std::move(tree));
}

bool Closed::holds(const fs::path& canonical) const {
  const std::string& text = canonical.native();
  if (shows_hidden_place(text)) return true;
  for (const auto& tree : trees_) {
    if (text == tree.path) return true;
    if (text.size() > tree.path.size() && text.compare(0, tree.path.size(), tree.path) == 0 &&
        (tree.path.back() == '/' || text[tree.path.size()] == '/'))
      return true;
  }
  return false;
}

bool Closed::holds_path(const fs::path& path) const {
  std::error_code error;
  const auto absolute = fs::absolute(path, error);
  if (error) return true;
  Fd opened(::open(absolute.c_str(), O_PATH | O_CLOEXEC));
  if (opened) return holds(opened.get());
  const auto canonical = fs::weakly_canonical(absolute, error);
  return holds(error ? absolute.lexically_normal() : canonical);
}

bool Closed::closed_within(int fd, const fs::path& place, int depth) const {
  const auto mount = mount_of(fd);
  if (!mount) return true;
  const auto within = within_mount(*mount, place.native());
  if (!within) return true;
  // The mount's root counts as the path shown does: a bind mount of a hidden folder is hidden.
  if (shows_hidden_place(within->path)) return true;
  for (const auto& tree : trees_)
    if (tree.within && tree.within->holds(*within)) return true;
  // An overlay is known only by the text its layers were named by, which
  // tells nothing of what they were: a layer that was a bind mount of a
  // closed tree, unmounted since, leaves an empty folder at its path while
  // the overlay still shows the tree. So an overlay is held, but for the root
  // file system (a container's, whose layers lie outside this namespace or
  // were named from a folder that is gone): refusing it would refuse every
  // place, and no page or account made it; its layers' text is judged.
  if (mount->untold || (mount->overlay && !shows_root_file_system(*mount))) return true;
  for (const auto& layer : mount->layers)
    if (closed_layer(layer, *mount, within->path, depth)) return true;
  return false;
}

bool Closed::closed_layer(const std::string& layer, const Mount& mount, const std::string& within, int depth) const {
  // An overlay of overlays is judged so far, and no further.
  if (depth > 4) return true;
  // By its text: the layer's path, and the object's below it.
  if (holds(fs::path(in_layer(layer, within)).lexically_normal())) return true;
  if (layer.front() != '/') return shows_hidden(layer);  // nothing to find: its text alone
  Fd opened(::open(layer.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return false;  // not shown in this namespace: its text is all there is to judge
  const auto here = mount_of(opened.get());
  // The overlay mounted over its own layer: the layer is covered, judged by its text.
  if (here && here->id == mount.id) return false;
  // By what it is: the layer's folder where it is shown now, and the object's folders in it.
  const auto place = place_of(opened.get());
  if (!place || holds(fs::path(in_layer(place->native(), within)))) return true;
  if (holds_at(opened.get(), depth + 1)) return true;
  for (const auto& folder : objects_in_layer(opened.get(), within))
    if (holds_at(folder.get(), depth + 1)) return true;
  return false;
}

bool Closed::closed_object(int fd, const struct stat& info) const {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;
  const auto kind = static_cast<unsigned long>(system.f_type);
  if (std::find(kClosedKinds.begin(), kClosedKinds.end(), kind) != kClosedKinds.end()) return true;
  if (std::find(devices_.begin(), devices_.end(), info.st_dev) != devices_.end()) return true;
  for (const auto& tree : trees_)
    if (tree.known && tree.device == info.st_dev && tree.inode == info.st_ino) return true;
  return false;
}

namespace {

// The folder that holds the non-folder `fd` found at `place`: opened by the
// place's folder part and accepted only when it holds that very object under
// its last name (else it was moved in between).
Fd parent_of_file(const fs::path& place, const struct stat& info) {
  Fd parent(::open(place.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return parent;
  struct stat named {};
  if (::fstatat(parent.get(), place.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != info.st_dev || named.st_ino != info.st_ino)
    return Fd();
  return parent;
}

}  // namespace

bool Closed::holds(int fd) const { return holds_at(fd, 0); }

bool Closed::holds_at(int fd, int depth) const {
  // Where the kernel resolved it.
  const auto place = place_of(fd);
  if (!place || holds(*place)) return true;
  // What it is, where it lies within its file system, and every folder above
  // it; each other mount met on the way up is judged within its file system
  // too (a mount below a bind mount of a folder inside a tree).
  struct stat info {};
  std::uint64_t mount = 0;
  if (!status_of(fd, info, mount) || closed_object(fd, info) || closed_within(fd, *place, depth)) return true;
  Fd folder = S_ISDIR(info.st_mode) ? Fd(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC))
                                    : parent_of_file(*place, info);
  struct stat below = info;
  // A folder's ".." is a folder nearer the root; the root is its own.
  for (int depth = 0; depth < 4096; ++depth) {
    if (!folder) return true;
    struct stat here {};
    std::uint64_t here_mount = 0;
    if (!status_of(folder.get(), here, here_mount)) return true;
    if (S_ISDIR(below.st_mode) && here.st_dev == below.st_dev && here.st_ino == below.st_ino) return false;
    if (closed_object(folder.get(), here)) return true;
    if (here_mount != mount) {
      const auto here_place = place_of(folder.get());
      if (!here_place || closed_within(folder.get(), *here_place, depth)) return true;
      mount = here_mount;
    }
    below = here;
    folder = Fd(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return true;
}

bool Closed::holds_beneath(int folder) const {
  struct stat info {};
  std::uint64_t mount = 0;
  if (!status_of(folder, info, mount)) return true;
  if (!S_ISDIR(info.st_mode)) return false;
  const auto place = place_of(folder);
  if (!place) return true;
  const auto within = fs_place_of(folder, *place);
  if (!within) return true;
  const FsPlace shown{0, place->native()};
  for (const auto& tree : trees_) {
    // By its path, by its place within its file system (the folder shown through a bind mount) ...
    if (shown.holds(FsPlace{0, tree.path})) return true;
    if (tree.within && within->holds(*tree.within)) return true;
    if (!tree.known) continue;
    // ... and by identity: the folders above the tree, where it is now.
    Fd at(::open(tree.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here {};
    if (!at || ::fstat(at.get(), &here) != 0 || here.st_dev != tree.device || here.st_ino != tree.inode) continue;
    for (int depth = 0; depth < 4096; ++depth) {
      if (here.st_dev == info.st_dev && here.st_ino == info.st_ino) return true;
      Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      if (!up || ::fstat(up.get(), &above) != 0) return true;
      if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) break;  // the root
      at = std::move(up);
      here = above;
    }
  }
  return false;
}

bool Closed::holds_new(int parent, std::span<const std::string> names, bool folder) const {
  const auto views = views_of(parent);
  if (!views) return true;
  for (const auto& view : *views) {
    fs::path joined_path = view;
    for (const auto& name : names) joined_path /= name;
    const FsPlace made{0, without_trailing_separator(joined_path.lexically_normal().string())};
    for (const auto& tree : trees_) {
      const FsPlace at{0, tree.path};
      if (at.holds(made) || (folder && made.holds(at))) return true;
    }
  }
  return false;
}

// ---- descriptors


std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

namespace {

Opened open_canonical(const fs::path& path, int flags, const Closed& closed) {
  auto canonical = canonical_absolute(path);
  if (!canonical) return {Fd(), std::make_error_code(std::errc::no_such_file_or_directory)};
  if (closed.holds(*canonical)) return {Fd(), closed_error()};
  Fd fd(::open(canonical->c_str(), O_PATH | flags | O_CLOEXEC));
  if (!fd) return {Fd(), last_error()};
  if (closed.holds(fd.get())) return {Fd(), closed_error()};
  return {std::move(fd), {}};
}

}  // namespace

Opened open_folder(const fs::path& folder, const Closed& closed) { return open_canonical(folder, O_DIRECTORY, closed); }

Opened open_bound(const fs::path& path, const Closed& closed) { return open_canonical(path, 0, closed); }

namespace {

Opened open_beneath_unchecked(int base, std::span<const std::string> components, int flags) {
  std::string relative;
  for (const auto& component : components) {
    // The pieces were checked already; a separator or NUL here is a caller's fault.
    if (component.empty() || component.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return {Fd(), std::make_error_code(std::errc::invalid_argument)};
    if (!relative.empty()) relative += '/';
    relative += component;
  }
  if (relative.empty()) relative = ".";
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {Fd(), last_error()};
  return {Fd(static_cast<int>(fd)), {}};
}

bool same_object(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Opened open_beneath(int base, std::span<const std::string> components, int flags, const Closed& closed) {
  // Found first without opening it, so nothing in a closed tree (a device, a
  // file of /proc) is ever opened for reading or writing.
  const int path_flags = O_PATH | (flags & (O_DIRECTORY | O_NOFOLLOW));
  auto found = open_beneath_unchecked(base, components, path_flags);
  if (!found) return found;
  if (closed.holds(found.fd.get())) return {Fd(), closed_error()};
  if ((flags & O_PATH) != 0) return found;
  auto opened = open_beneath_unchecked(base, components, flags);
  if (!opened) return opened;
  // Replaced in between: checked again.
  if (!same_object(found.fd.get(), opened.fd.get()) && closed.holds(opened.fd.get())) return {Fd(), closed_error()};
  return opened;
}

bool leads_out(const std::error_code& error) noexcept {
  return error == std::errc::cross_device_link || out_of_reach(error);
}

bool out_of_reach(const std::error_code& error) noexcept { return error == closed_error(); }

}  // namespace vrk::core::page_path
