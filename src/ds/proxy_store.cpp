/*
 * Keeps the proxy credentials on disk with the password sealed separately inside the record.
 * Saving finds or makes the folder's key, seals the password, puts its base64 text into a copy of
 * the record and writes the record's JSON, itself base64 encoded, through an atomic write. Loading
 * undoes these layers in reverse order and stops at the first one that fails. The key is read from
 * disk on every call, so the mutex around its creation is the only state shared in memory.
 */
#include "ds/proxy_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::ds {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key creation takes turns, so two first stores never make two keys.
std::mutex& key_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The folder's key; empty when there is none of the right size.
std::string read_key(const fs::path& folder) {
    const auto key = core::read_file(folder / kProxyKeyFileName);
    if (!key || key->size() != kKeySize) return {};
    return *key;
}

// The lock spans the lookup and the write, so a second caller finds the key the first one wrote. A
// key file of the wrong size counts as absent and is replaced, after which passwords sealed under
// an earlier key no longer open.
std::optional<std::string> key_or_new(const fs::path& folder) {
    std::lock_guard lock(key_mutex());
    if (std::string existing = read_key(folder); !existing.empty()) return existing;
    std::string key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) return std::nullopt;
    // The key is handed out only once it is on disk; otherwise a password could be sealed under a
    // key that no later call can read.
    if (core::write_file_atomic(folder / kProxyKeyFileName, key, core::kOwnerOnly)) return std::nullopt;
    return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Builds nonce, ciphertext and tag in one buffer sized up front, as GCM ciphertext is as long as
// the clear text. A 10-byte password gives 12 + 10 + 16 = 38 bytes, with the tag at offset 22.
std::optional<std::string> seal(std::string_view key, std::string_view clear) {
    std::string out(kNonceSize + clear.size() + kTagSize, '\0');
    // A fresh nonce for each call, because repeating one under the same key breaks GCM. It fills
    // the head of the buffer, which the init below reads as the IV; 12 bytes is GCM's default IV
    // length, so none is set.
    if (RAND_bytes(bytes(out), static_cast<int>(kNonceSize)) != 1) return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) != 1) {
        return std::nullopt;
    }
    // An empty password skips this step and yields just nonce and tag, 28 bytes.
    if (!clear.empty() &&
        EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &n, bytes(clear), static_cast<int>(clear.size())) != 1) {
        return std::nullopt;
    }
    // Finalising adds no bytes in GCM but completes the tag, so the tag can be fetched only
    // afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + clear.size(), &n) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            bytes(out) + kNonceSize + clear.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> open_sealed(std::string_view key, std::string_view sealed) {
    // Guards the unsigned subtraction below, which would wrap on a shorter text. Exactly 28 bytes
    // is valid and means an empty password.
    if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
    const std::string_view cipher = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    std::string clear(cipher.size(), '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) != 1) {
        return std::nullopt;
    }
    if (!cipher.empty() &&
        EVP_DecryptUpdate(ctx.get(), bytes(clear), &n, bytes(cipher), static_cast<int>(cipher.size())) != 1) {
        return std::nullopt;
    }
    // The expected tag has to be in place before the final step, which compares it with the
    // computed one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1) {
        return std::nullopt;
    }
    // Until this succeeds the decrypted bytes are unauthenticated, so they are returned only past
    // this point. A wrong key or a changed byte ends here.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(clear) + cipher.size(), &n) != 1) return std::nullopt;
    return clear;
}

enum class ReadOutcome { missing, cannot_open, read_failed, read };

// Sets `error` only for cannot_open. After read_failed, `content` may hold the part read so far
// and must not be used.
ReadOutcome read_whole(const fs::path& path, std::string& content, std::error_code& error) {
    std::error_code status_error;
    // A failed status query also counts as missing, so it reaches the caller as no file rather
    // than as an error.
    if (!fs::exists(fs::status(path, status_error)) || status_error) return ReadOutcome::missing;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return ReadOutcome::cannot_open;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadOutcome::read_failed;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadOutcome::read;
}

}  // namespace

std::optional<std::string> protect_password(const fs::path& folder, std::string_view clear) {
    const auto key = key_or_new(folder);
    if (!key) return std::nullopt;
    const auto sealed = seal(*key, clear);
    if (!sealed) return std::nullopt;
    return base64::encode(*sealed);
}

std::optional<std::string> unprotect_password(const fs::path& folder, std::string_view text) {
    const auto sealed = base64::decode(text);
    if (!sealed) return std::nullopt;
    const std::string key = read_key(folder);
    // No key is made here, unlike in protect_password: a new one could not open an existing text.
    if (key.empty()) return std::nullopt;
    return open_sealed(key, *sealed);
}

std::error_code save_proxy_credentials(const fs::path& folder, const DsProxyUser& user) {
    log::Span span(kProxyStoreTarget, "save_proxy_credentials");
    std::error_code error;
    // Works on a copy, so the caller's record keeps its clear password.
    DsProxyUser stored = user;
    if (auto protected_password = protect_password(folder, user.password)) {
        stored.password = std::move(*protected_password);
        error = core::write_file_atomic(folder / kProxyFileName, base64::encode(json::to_string(stored)),
                                        core::kOwnerOnly);
    } else {
        // protect_password gives no cause, so a failure to get a key or to seal is reported as a
        // general I/O error.
        error = std::make_error_code(std::errc::io_error);
    }
    if (error) {
        log::event(kProxyStoreTarget, log::Level::Warn, fmt::format("Could not store proxy credentials {}", error.message()));
        return error;
    }
    log::event(kProxyStoreTarget, log::Level::Info, "Successfully stored proxy credentials");
    return {};
}

std::optional<DsProxyUser> get_proxy_credentials(const fs::path& folder, std::error_code& error) {
    log::Span span(kProxyStoreTarget, "get_proxy_credentials");
    error.clear();
    std::string content;
    switch (read_whole(folder / kProxyFileName, content, error)) {
        // Both answer none with `error` still clear; a caller tells cannot_open apart by `error`
        // alone.
        case ReadOutcome::missing:
        case ReadOutcome::read_failed:
            return std::nullopt;
        case ReadOutcome::cannot_open:
            return std::nullopt;
        case ReadOutcome::read:
            break;
    }
    const auto text = base64::decode(content);
    if (!text || !unicode::is_valid_utf8(*text)) {
        remove_proxy_credentials(folder);
        return std::nullopt;
    }
    auto user = read_ds_proxy_user(*text);
    if (!user) return std::nullopt;
    // A missing or wrongly sized key file fails here too, so losing "proxy.key" also costs the
    // stored credentials.
    auto clear = unprotect_password(folder, user->password);
    if (!clear) {
        remove_proxy_credentials(folder);
        return std::nullopt;
    }
    DsProxyUser out = std::move(user).value();
    out.password = std::move(*clear);
    return out;
}

void remove_proxy_credentials(const fs::path& folder) {
    log::Span span(kProxyStoreTarget, "remove_proxy_credentials");
    std::error_code ignored;
    fs::remove(folder / kProxyFileName, ignored);
}

}  // namespace vrk::ds
