/*
 * Puts the registry's key and certificate files into the user folder, computes file digests and
 * builds the agent name. prepare_registry_cert works through pairs and single files, copying from
 * the current folder only where something is missing; each copy reads the whole source, writes it
 * atomically and then wipes the buffer. Copy failures travel as SysError with a context and an OS
 * error, while calc_file_digest answers with VRKError values.
 */
#include "sys/system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/machine_id.hpp"

namespace vrk::sys {
namespace fs = std::filesystem;

namespace {

using log::Level;

std::string as_text(const fs::path& path) { return unicode::to_valid_utf8(path.string()); }

// "Missing": the file's metadata cannot be read.
bool missing(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // An absent file may show as an error code or only as a file type, so both are tested. A
    // dangling link counts as missing too, since status follows links.
    return ec || !fs::exists(status);
}

// The whole content of `source`, with the reason when it cannot be read.
Result<std::string, SysError> read_source(const fs::path& source) {
    if (auto content = core::read_file(source)) return std::move(*content);
    // The read has failed already; this looks for a reason to report. An absent file gives
    // no_such_file_or_directory, a folder gives invalid_argument, and anything else unexplained
    // gives io_error, so the error is never a zero code.
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec && !fs::is_regular_file(status)) ec = std::make_error_code(std::errc::invalid_argument);
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    return SysError{"cannot read " + as_text(source), ec};
}

// Copies `name` from the current folder into the user folder.
Result<void, SysError> copy_into(const fs::path& user_folder, const std::string& name) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return SysError{"cannot read the current folder", ec};
    const fs::path source = cwd / name;
    const fs::path target = user_folder / name;
    const std::string context = "Failed to copy " + as_text(name) + " into " + as_text(user_folder);

    // The same file on both sides: there is nothing to copy, and rewriting it
    // would only change its permissions.
    if (fs::equivalent(source, target, ec) && !ec) return {};

    auto content = read_source(source);
    // Only the error code of the read is kept; its text gives way to the context of the copy.
    if (!content) return SysError{context, content.error().error};
    std::string& bytes = content.value();
    // The result is held in `ec` and judged after the wipe, so the buffer is cleared when the
    // write fails as well.
    ec = core::write_file_atomic(target, bytes, core::kOwnerOnly);
    // Key files pass through this buffer: do not leave them in freed memory.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    if (ec) return SysError{context, ec};
    log::event(kSystemTarget, Level::Debug, "copied " + as_text(name) + " into the user folder");
    return {};
}

// The two files belong together: if either is missing, both are copied, replacing the one still
// there, so that a key is not left beside the other half of a different pair.
Result<void, SysError> copy_pair(const fs::path& user_folder, const std::string& first, const std::string& second) {
    if (!missing(user_folder / first) && !missing(user_folder / second)) return {};
    if (auto copied = copy_into(user_folder, first); !copied) return copied;
    return copy_into(user_folder, second);
}

Result<void, SysError> copy_single(const fs::path& user_folder, const std::string& name) {
    if (!missing(user_folder / name)) return {};
    return copy_into(user_folder, name);
}

struct DigestContext {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes the descriptor on every return path. Keep it to one object: a copy would close the same
// number a second time.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<void, SysError> prepare_registry_cert(const fs::path& user_folder, const RegistryCertFiles& files) {
    log::Span span(kSystemTarget, "prepare_registry_cert");
    // The three pairs are required, so the first failure ends the work and later files are not
    // tried.
    if (auto r = copy_pair(user_folder, files.tls_key, files.tls_cert); !r) return r;
    if (auto r = copy_pair(user_folder, files.device_priv, files.device_pub); !r) return r;
    if (auto r = copy_pair(user_folder, files.device_der_priv, files.device_der_pub); !r) return r;
    // This file is optional: a failed copy is logged and the work goes on.
    if (auto r = copy_single(user_folder, files.ds_pub); !r)
        log::event(kSystemTarget, Level::Debug, "DS public key not copied: " + r.error().message());
    return copy_single(user_folder, files.device_x509);
}

Result<std::string> calc_file_digest(fs::path path) {
    log::Span span(kSystemTarget, "calc_file_digest");
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // Any failed open is reported this way, a refused permission included.
    if (file.fd < 0) return VRKError::FileNotFoundException;

    // sha256_digest
    std::unique_ptr<EVP_MD_CTX, DigestContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return VRKError::EncryptionError;
    std::array<unsigned char, 8192> buffer{};
    constexpr std::size_t kReadSize = 1024;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), kReadSize);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            // A folder can be opened for reading but not read, so it ends here and not at the
            // open.
            return VRKError::EncryptionError;
        }
        // Zero bytes mean the end of the file; an empty file gets the digest of no data.
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
            return VRKError::EncryptionError;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return VRKError::EncryptionError;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two digits, high half first: 0xa7 gives "a7". The 32 bytes of SHA-256 make
    // 64 characters.
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

// The machine id is part of the name, so it differs between hosts with different ids even at the
// same version.
std::string get_agent_name() {
    log::Span span(kSystemTarget, "get_agent_name");
    return "vrk-api/" + std::string(kAgentVersion) + " (" + security::get_vrk_machine_id() + ")";
}

}  // namespace vrk::sys
