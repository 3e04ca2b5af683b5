#include "registry/reg_consent_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "registry/reg_targets.hpp"

namespace vrk::registry {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The key stored at `path`, or why it cannot be used. The file is opened
// without following a link and judged by what was opened; opening does not
// wait (a FIFO in its place would hold start-up until a writer came).
Result<core::SecretString, std::string> read_key(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return std::string("missing");
    if (fd < 0 && errno == ELOOP) return std::string("a link");
    if (fd < 0) return "unreadable (" + errno_text(errno) + ")";
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "unreadable (" + errno_text(errno) + ")";
    if (!S_ISREG(info.st_mode)) return std::string("not a regular file");
    if (info.st_uid != ::geteuid()) return std::string("owned by another user");
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::string("open to other users");
    if (info.st_size != static_cast<off_t>(kConsentKeySize)) return std::string("not of 32 bytes");
    std::string bytes(kConsentKeySize, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string("unreadable");
        got += static_cast<std::size_t>(n);
    }
    return core::SecretString(std::move(bytes));
}

Result<core::SecretString, std::string> random_key() {
    std::string bytes(kConsentKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        return std::string("no random bytes");
    return core::SecretString(std::move(bytes));
}

}  // namespace

ConsentKey::ConsentKey(core::SecretString bytes) : bytes_(std::move(bytes)) {
    if (bytes_.size() != kConsentKeySize) throw std::invalid_argument("a consent key has 32 bytes");
}

std::string ConsentKey::hash(const commons::AgentValue& agent) const {
    const std::string text = json::to_string(agent);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), bytes_.view().data(), static_cast<int>(bytes_.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return base64::encode(std::string_view(reinterpret_cast<const char*>(mac), size));
}

bool ConsentKey::verifies(const commons::AgentValue& agent, std::string_view signed_hash) const {
    const std::string expected = hash(agent);
    return signed_hash.size() == expected.size() &&
           CRYPTO_memcmp(signed_hash.data(), expected.data(), expected.size()) == 0;
}

namespace {

// `fresh` stored as the key of `folder`, or the key that is stored there now;
// the failure text when neither can be had.
Result<ConsentKey, std::string> store_key(const fs::path& folder, core::SecretString fresh, const std::string& why) {
    const fs::path path = folder / kConsentKeyFileName;
    if (why == "missing") {
        // A key appears whole or not at all: written under another name, then
        // linked into place; a registry that started beside this one and
        // linked first keeps its key, which this one then reads.
        const fs::path made = folder / (std::string(kConsentKeyFileName) + "." + std::to_string(::getpid()) + ".new");
        if (auto failed = core::write_file_atomic(made, fresh.view(), core::kOwnerOnly))
            return path.string() + " cannot be written: " + failed.message();
        const int linked = ::link(made.c_str(), path.c_str());
        const int link_error = errno;
        std::error_code ignored;
        fs::remove(made, ignored);
        if (linked == 0) {
            log::event(kRegMainTarget, log::Level::Info, "Consent key created: " + path.string());
            return ConsentKey(std::move(fresh));
        }
        if (link_error != EEXIST) return path.string() + " cannot be written: " + errno_text(link_error);
        auto other = read_key(path);
        if (!other) return path.string() + " is " + other.error();
        return ConsentKey(std::move(other).value());
    }
    // Replaced whole by rename; a link in its place is replaced, not followed.
    if (auto failed = core::write_file_atomic(path, fresh.view(), core::kOwnerOnly))
        return path.string() + " is " + why + " and cannot be replaced: " + failed.message();
    log::event(kRegMainTarget, log::Level::Error,
               "Consent key not usable (" + path.string() + " is " + why +
                   "): replaced by a new key, consents issued before no longer validate");
    return ConsentKey(std::move(fresh));
}

}  // namespace

Result<ConsentKey, std::string> load_consent_key(const fs::path& folder) {
    auto stored = read_key(folder / kConsentKeyFileName);
    if (stored) return ConsentKey(std::move(stored).value());
    auto fresh = random_key();
    if (!fresh) return fresh.error();
    auto kept = store_key(folder, core::SecretString(fresh->view()), stored.error());
    if (kept) return std::move(kept).value();
    // The registry serves on without the file: page discovery matters more
    // than consents that outlive a restart. The file is tried again at the
    // next start.
    log::event(kRegMainTarget, log::Level::Error,
               "Consent key not usable (" + kept.error() +
                   "): a key held in memory is used, consents issued now end when the Registry restarts");
    return ConsentKey(std::move(fresh).value());
}

}  // namespace vrk::registry
