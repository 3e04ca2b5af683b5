#include "core/page_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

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

std::optional<std::vector<std::string>> split_relative(std::string_view piece) {
  std::vector<std::string> components;
  while (true) {
    const auto separator = piece.find_first_of("/\\");
    const std::string_view component = piece.substr(0, separator);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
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

Opened open_folder(const fs::path& folder) {
  auto canonical = canonical_absolute(folder);
  if (!canonical) return {Fd(), std::make_error_code(std::errc::no_such_file_or_directory)};
  const int fd = ::open(canonical->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {Fd(), last_error()};
  return {Fd(fd), {}};
}

Opened open_beneath(int base, std::span<const std::string> components, int flags) {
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

bool leads_out(const std::error_code& error) noexcept {
  return error == std::errc::cross_device_link;
}

}  // namespace vrk::core::page_path
