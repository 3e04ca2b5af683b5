#include "security/ossl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vrk::security::ossl {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> read_key_file(const std::filesystem::path& path, int* error) {
    int ignored = 0;
    int& err = error != nullptr ? *error : ignored;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        err = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        err = EINVAL;
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            std::string bigger(content.size() * 2, '\0');
            std::memcpy(bigger.data(), content.data(), used);
            OPENSSL_cleanse(content.data(), content.size());
            content.swap(bigger);
        }
        const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            OPENSSL_cleanse(content.data(), content.size());
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);  // shrinking keeps the buffer in place
    return content;
}

}  // namespace vrk::security::ossl
