#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace vrk::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// One lock per target path, for the life of the process (the set of state
// files is small and fixed).
std::mutex& lock_for(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = generator();
    std::string out(16, '0');
    for (auto& c : out) {
        c = kHex[value & 0xf];
        value >>= 4;
    }
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result (a late write error can surface here).
    std::error_code close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the rename itself durable. Not every file system supports syncing a
// folder; the content is already in place, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms perms) {
    AtomicWriteStep step{};
    return write_file_atomic(path, bytes, perms, step);
}

std::error_code write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms perms,
                                  AtomicWriteStep& failed_step) {
    failed_step = AtomicWriteStep::create;
    if (!path.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    const auto mode = static_cast<mode_t>(perms & fs::perms::mask);
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";

    std::lock_guard lock(lock_for(path));

    fs::path temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (raw_fd < 0 && errno != EEXIST) return last_error();
    }
    if (raw_fd < 0) return std::make_error_code(std::errc::file_exists);
    Fd fd(raw_fd);

    auto fail = [&](std::error_code ec) {
        if (fd.get() >= 0) fd.close();
        ::unlink(temp.c_str());
        return ec;
    };

    // The umask may have narrowed the creation mode; set it exactly.
    if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
    failed_step = AtomicWriteStep::write;
    if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
    failed_step = AtomicWriteStep::flush;
    if (::fsync(fd.get()) != 0) return fail(last_error());
    if (auto ec = fd.close()) return fail(ec);
    failed_step = AtomicWriteStep::replace;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
    sync_folder(folder);
    return {};
}

std::optional<std::string> read_file(const fs::path& path) {
    int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw_fd < 0) return std::nullopt;
    Fd fd(raw_fd);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace vrk::core
