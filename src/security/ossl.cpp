/*
 * Reads key files into memory and turns DER bytes or base64 text into OpenSSL keys. Text is
 * decoded first and then takes the same path as raw DER, its decoded copy wiped once the key is
 * built. Failures come back as an empty optional or a null pointer.
 */
#include "security/ossl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/base64.hpp"

namespace vrk::security::ossl {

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
    // One byte more than the size leaves room for the read that finds the end: a 1200-byte file
    // gets 1201 bytes, and the second read returns 0 without growing the buffer.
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

PKeyPtr load_private_key_der(const std::string& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return PKeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

PKeyPtr load_private_key_text(std::string_view key_text) {
    std::optional<std::string> der = base64::decode(key_text);
    if (!der) return nullptr;
    // Declared after der, so it wipes the bytes before the string frees them.
    WipeOnExit wipe(*der);
    return load_private_key_der(*der);
}

const EVP_MD* sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace vrk::security::ossl
