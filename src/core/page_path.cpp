#include "core/page_path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

}  // namespace

Closed::Closed() {
  // The kernel's trees do not move: looked up once.
  static const std::vector<Tree> kernel = [] {
    Closed trees(0);
    for (const char* tree : kKernelTrees) trees.add(tree);
    return trees.trees_;
  }();
  trees_ = kernel;
}

Closed::Closed(const fs::path& user_folder) : Closed() {
  std::error_code error;
  auto absolute = fs::absolute(user_folder, error);
  if (error || user_folder.empty()) return;
  add(absolute);
}

void Closed::add(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  Tree tree;
  tree.path = (error ? path.lexically_normal() : canonical).string();
  while (tree.path.size() > 1 && tree.path.back() == '/') tree.path.pop_back();
  struct stat info {};
  if (::stat(tree.path.c_str(), &info) == 0) {
    tree.device = info.st_dev;
    tree.inode = info.st_ino;
    tree.known = true;
  }
  trees_.push_back(std::move(tree));
}

bool Closed::holds(const fs::path& canonical) const {
  const std::string& text = canonical.native();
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
  const auto canonical = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return holds(fs::absolute(path, error).lexically_normal());
  if (holds(canonical)) return true;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return false;
  for (const auto& tree : trees_)
    if (tree.known && tree.device == info.st_dev && tree.inode == info.st_ino) return true;
  return false;
}

bool Closed::holds(int fd) const {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return true;
  switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
      return true;
    default:
      break;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return true;
  for (const auto& tree : trees_)
    if (tree.known && tree.device == info.st_dev && tree.inode == info.st_ino) return true;
  // Where the kernel resolved it.
  std::array<char, 4096> place{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), place.data(), place.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= place.size() || place[0] != '/') return true;
  return holds(fs::path(std::string(place.data(), static_cast<std::size_t>(n))));
}

// ---- descriptors

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Fd::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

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
