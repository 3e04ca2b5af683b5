// The device key store: the five key files of a key folder, their readers,
// the self-signed certificate, and the rotation that replaces them all.
#include "security/device_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/device_key_files.hpp"
#include "security/machine_id.hpp"
#include "security/ossl.hpp"

namespace vrk::security {

void X509Deleter::operator()(X509* cert) const { X509_free(cert); }

namespace {

namespace fs = std::filesystem;

using ossl::BitStringPtr;
using ossl::ClearErrorsOnExit;
using ossl::Fd;
using ossl::NamePtr;
using ossl::PKeyPtr;
using ossl::SecretBytes;

struct ObjectStackDeleter {
    // The purposes pushed are OpenSSL's static objects: free the stack only.
    void operator()(STACK_OF(ASN1_OBJECT)* p) const { sk_ASN1_OBJECT_free(p); }
};
using ObjectStackPtr = std::unique_ptr<STACK_OF(ASN1_OBJECT), ObjectStackDeleter>;

// Rotations run one at a time: the staging names below are fixed per folder,
// and the old store does not change while a rotation prepares the new one.
std::mutex& rotation_lock() {
    static std::mutex lock;
    return lock;
}

// The "device.pub" text last read or written, and its folder. Written under
// key_files_lock() (shared by a reader, exclusive by a rotation), so a text
// read before a rotation never lands after the rotation's own.
struct PubKeyMemory {
    std::mutex lock;
    fs::path folder;
    std::optional<std::string> text;
};

PubKeyMemory& pub_key_memory() {
    static PubKeyMemory memory;
    return memory;
}

void remember_pub_key(const fs::path& folder, const std::string& text) {
    auto& m = pub_key_memory();
    std::lock_guard guard(m.lock);
    m.folder = folder;
    m.text = text;
}

// The "device_x509_der.pub" text last read or written, its folder, and the
// file it is the content of, held open. Written under key_files_lock() like
// PubKeyMemory. The text answers while the name still leads to that file
// (same device and inode: held open, the inode is not reused) and the file
// still holds the text.
struct CertMemory {
    std::mutex lock;
    fs::path folder;
    std::optional<std::string> text;
    core::FileHold held;
    dev_t device = 0;
    ino_t inode = 0;
};

CertMemory& cert_memory() {
    static CertMemory memory;
    return memory;
}

// Remembers `text` as the content of the file open as `held` (nothing held:
// nothing remembered).
void remember_cert(const fs::path& folder, const std::string& text, core::FileHold held) {
    struct stat status {};
    const bool known = held && ::fstat(held.get(), &status) == 0;
    auto& m = cert_memory();
    std::lock_guard guard(m.lock);
    if (!known) {
        m.text.reset();
        m.held = core::FileHold();
        return;
    }
    m.folder = folder;
    m.text = text;
    m.held = std::move(held);
    m.device = status.st_dev;
    m.inode = status.st_ino;
}

// The remembered certificate text of `folder` while its file is unchanged
// (a status call and a read of the held file; nothing is opened); the caller
// holds key_files_lock().
std::optional<std::string> remembered_cert(const fs::path& folder) {
    auto& m = cert_memory();
    std::lock_guard guard(m.lock);
    if (!m.text || !m.held || m.folder.native() != folder.native()) return std::nullopt;
    struct stat now {};
    if (::stat(cert_device_path(folder, kDeviceX509File).c_str(), &now) != 0 || now.st_dev != m.device ||
        now.st_ino != m.inode || !core::file_holds(m.held.get(), *m.text))
        return std::nullopt;
    return m.text;
}

core::FileHold open_key_file(const fs::path& path) {
    return core::FileHold(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// The certificate file's text as read_device_key_file answers it, the file
// then held open in `held`.
vrk::Result<std::string> read_cert(const fs::path& path, core::FileHold& held) {
    core::FileHold file = open_key_file(path);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return VRKError::ConfigurationError;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return VRKError::ConfigurationError;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!unicode::is_valid_utf8(text)) return VRKError::ConfigurationError;
    held = std::move(file);
    return text;
}

constexpr fs::perms kPublicPerms = fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read;

// DER of what an i2d_* function writes for `object`; empty on failure.
template <class T, class Encode>
std::string to_der(T* object, Encode encode) {
    unsigned char* der = nullptr;
    const int len = encode(object, &der);
    if (len <= 0 || der == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_clear_free(der, static_cast<std::size_t>(len));
    return out;
}

void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// One file of a new store.
struct NewFile {
    NewFile(std::string_view n, const std::string* c, fs::perms p, std::string_view m)
        : name(n), content(c), perms(p), created_message(m) {}

    std::string_view name;
    const std::string* content;
    fs::perms perms;
    std::string_view created_message;
    fs::path target;
    fs::path staged;
    bool is_staged = false;
    std::optional<SecretBytes> previous;  // the old content, to restore it on failure
};

vrk::Result<void> rotation_failed(std::string_view reason) {
    log::event(kKeysLogTarget, log::Level::Error,
               "Device key-pair rotation failed, the previous keys are kept: " + std::string(reason));
    return VRKError::InitialisationError;
}

// The rotation proper; the caller holds rotation_lock().
vrk::Result<void> rotate_locked(const fs::path& folder) {
    log::Span span(kKeysLogTarget, "rotate_device_cert");
    log::event(kKeysLogTarget, log::Level::Info,
               "Device key-pair rotated in root folder: " + folder.string());
    ClearErrorsOnExit clear_errors;

    PKeyPtr key(EVP_RSA_gen(2048));
    if (!key) return rotation_failed("the key pair could not be generated");
    X509Ptr cert = create_x509_cert(key.get());
    if (!cert) return rotation_failed("the certificate could not be created");

    const SecretBytes priv_der(to_der(key.get(), [](EVP_PKEY* k, unsigned char** out) {
        return i2d_PrivateKey(k, out);  // PKCS#1 RSAPrivateKey for an RSA key
    }));
    const std::string pub_der = to_der(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
    const std::string cert_der = to_der(cert.get(), [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
    if (priv_der.bytes.empty() || pub_der.empty() || cert_der.empty()) {
        return rotation_failed("the keys could not be encoded");
    }
    const SecretBytes priv_b64(base64::encode(priv_der.bytes));
    const std::string pub_b64 = base64::encode(pub_der);
    const std::string cert_b64 = base64::encode(cert_der);

    std::array<NewFile, 5> files = {
        NewFile(kDevicePrivFile, &priv_b64.bytes, core::kOwnerOnly, "Private key file created: "),
        NewFile(kDevicePubFile, &pub_b64, kPublicPerms, "Public key file created: "),
        NewFile(kDevicePrivDerFile, &priv_der.bytes, core::kOwnerOnly, "Private DER key file created: "),
        NewFile(kDevicePubDerFile, &pub_der, kPublicPerms, "Public DER key file created: "),
        NewFile(kDeviceX509File, &cert_b64, kPublicPerms, "X509 key file created: "),
    };
    for (auto& f : files) {
        f.target = cert_device_path(folder, f.name);
        f.staged = cert_device_path(folder, "." + std::string(f.name) + ".new");
    }
    // Whatever happens, no staged file stays behind.
    struct RemoveStaged {
        std::array<NewFile, 5>& files;
        ~RemoveStaged() {
            for (auto& f : files)
                if (f.is_staged) ::unlink(f.staged.c_str());
        }
    } remove_staged{files};

    // 1. Every new file beside the old store, complete and synced.
    for (auto& f : files) {
        if (const std::error_code ec = core::write_file_atomic(f.staged, *f.content, f.perms)) {
            return rotation_failed(std::string(f.name) + ": " + ec.message());
        }
        f.is_staged = true;
    }

    // 2. The old content, so that a rename that fails half way can be undone.
    //    Nothing else changes the store while the rotation lock is held.
    for (auto& f : files) {
        int error = 0;
        std::optional<std::string> old = ossl::read_key_file(f.target, &error);
        if (!old) {
            if (error == ENOENT) continue;  // no previous file
            return rotation_failed(std::string(f.name) + ": not a readable file");
        }
        f.previous.emplace(std::move(*old));
    }

    // The new key as signers will hold it: the generated key object itself.
    DeviceKeyHandle cached_key = make_device_key(priv_b64.bytes, key.release());

    // 3. All five into place and the cached keys replaced, unseen by readers.
    {
        std::unique_lock lock(key_files_lock());
        std::size_t renamed = 0;
        int rename_error = 0;
        for (; renamed < files.size(); ++renamed) {
            if (::rename(files[renamed].staged.c_str(), files[renamed].target.c_str()) != 0) {
                rename_error = errno;
                break;
            }
            files[renamed].is_staged = false;
        }
        if (renamed < files.size()) {
            for (std::size_t i = 0; i < renamed; ++i) {
                NewFile& f = files[i];
                if (f.previous) {
                    core::write_file_atomic(f.target, f.previous->bytes, f.perms);
                } else {
                    ::unlink(f.target.c_str());
                }
            }
            return rotation_failed(std::string(files[renamed].name) + ": " +
                                   std::strerror(rename_error));
        }
        store_device_key(std::move(cached_key));
        remember_pub_key(folder, pub_b64);
        remember_cert(folder, cert_b64, open_key_file(cert_device_path(folder, kDeviceX509File)));
    }
    sync_folder(folder);

    for (const auto& f : files) {
        log::event(kKeysLogTarget, log::Level::Info, std::string(f.created_message) + std::string(f.name));
    }
    return {};
}

}  // namespace

vrk::Result<void> init_device_keys(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "init_device_keys");
    if (has_device_certs(folder)) return {};
    // Another thread may be creating the store right now: decide again once
    // no rotation runs.
    std::lock_guard rotating(rotation_lock());
    if (has_device_certs(folder)) return {};
    return rotate_locked(folder);
}

vrk::Result<std::string> get_device_pub_key(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "get_device_pub_key");
    // A store that is missing and cannot be created is unusable, even when a
    // stray "device.pub" is left in the folder.
    if (!init_device_keys(folder)) return VRKError::ConfigurationError;
    std::shared_lock lock(key_files_lock());
    vrk::Result<std::string> text = read_device_key_file(cert_device_path(folder, kDevicePubFile));
    if (text) remember_pub_key(folder, *text);
    return text;
}

std::optional<std::string> cached_device_pub_key(const std::filesystem::path& folder) {
    auto& m = pub_key_memory();
    std::lock_guard guard(m.lock);
    if (!m.text || m.folder.native() != folder.native()) return std::nullopt;
    return m.text;
}

vrk::Result<std::string> get_device_x509_cert(const std::filesystem::path& folder) {
    log::Span span(kKeysLogTarget, "get_device_x509_cert");
    {
        std::shared_lock lock(key_files_lock());
        if (std::optional<std::string> text = remembered_cert(folder)) return std::move(*text);
    }
    if (!init_device_keys(folder)) return VRKError::ConfigurationError;
    std::shared_lock lock(key_files_lock());
    core::FileHold held;
    vrk::Result<std::string> text = read_cert(cert_device_path(folder, kDeviceX509File), held);
    if (text) remember_cert(folder, *text, std::move(held));
    return text;
}

std::optional<std::string> cached_device_x509_cert(const std::filesystem::path& folder) {
    auto& m = cert_memory();
    std::lock_guard guard(m.lock);
    if (!m.text || m.folder.native() != folder.native()) return std::nullopt;
    return m.text;
}

X509Ptr create_x509_cert(EVP_PKEY* key_pair) {
    log::Span span(kKeysLogTarget, "create_x509_cert");
    ClearErrorsOnExit clear_errors;
    if (key_pair == nullptr) return nullptr;

    // Subject and issuer: the device identifier (64 characters, the upper
    // bound of a commonName) as UTF8String.
    const std::string id = get_vrk_machine_id();
    NamePtr name(X509_NAME_new());
    if (!name || id.size() > INT_MAX ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(id.data()),
                                   static_cast<int>(id.size()), -1, 0) != 1) {
        return nullptr;
    }

    // keyUsage bits: digitalSignature (0), keyEncipherment (2),
    // dataEncipherment (3), keyAgreement (4).
    BitStringPtr usage(ASN1_BIT_STRING_new());
    if (!usage) return nullptr;
    for (int bit : {0, 2, 3, 4}) {
        if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) return nullptr;
    }
    ObjectStackPtr purposes(sk_ASN1_OBJECT_new_null());
    if (!purposes) return nullptr;
    for (int nid : {NID_client_auth, NID_code_sign, NID_server_auth}) {
        ASN1_OBJECT* purpose = OBJ_nid2obj(nid);
        if (purpose == nullptr || sk_ASN1_OBJECT_push(purposes.get(), purpose) <= 0) return nullptr;
    }

    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    std::time_t now = std::time(nullptr);
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        X509_set_pubkey(cert.get(), key_pair) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 1, 0, &now) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), 366, 0, &now) == nullptr ||
        X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, purposes.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return nullptr;
    }
    // Last, so the signature covers both extensions.
    if (X509_sign(cert.get(), key_pair, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

vrk::Result<void> rotate_device_cert(const std::filesystem::path& folder) {
    std::lock_guard rotating(rotation_lock());
    return rotate_locked(folder);
}

}  // namespace vrk::security
