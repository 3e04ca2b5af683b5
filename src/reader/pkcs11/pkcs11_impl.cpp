/*
 * Loads PKCS#11 libraries and runs slot, token, certificate, signing and verifying requests
 * through their function tables. initialize checks a library, loads it and enters it in a registry
 * by path; later calls for that path share the entry, and releasing the last handle finalises and
 * unloads it. One mutex guards the registry and is held during loading, finalising and
 * reinitialising. Requests open their own session, which its destructor logs out if needed and
 * closes on every way out. Counts and lengths reported by a library are checked against a bound or
 * the room given before they are used.
 */
#include "reader/pkcs11/pkcs11_impl.hpp"

#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "reader/library_file_check.hpp"
#include "reader/trusted_folder_target.hpp"
#include "reader/utils.hpp"

namespace vrk::reader_lib {

namespace {

// Bounds on what a vendor library may ask us to allocate.
constexpr CK_ULONG kMaxSlots = 4096;
constexpr CK_ULONG kMaxMechanisms = 4096;
// One MiB for one attribute. A certificate object with a longer one is skipped, not cut short.
constexpr CK_ULONG kMaxAttributeLength = 1 << 20;
// 65536 bytes, checked before the signature buffer is allocated.
constexpr CK_ULONG kMaxSignatureLength = 1 << 16;
constexpr CK_ULONG kFindBatch = 10;

// The context keeps its table behind a const void pointer, and this is where requests get it back
// with its type. The handle must not be empty.
const CK_FUNCTION_LIST* fns(const ContextHandle& context) {
    return static_cast<const CK_FUNCTION_LIST*>(context->functions());
}

void log_error(std::string_view message) { log::event(kImplTarget, log::Level::Error, message); }
void log_debug(std::string_view message) { log::event(kImplTarget, log::Level::Debug, message); }

// Said once for each trusted folder whose path has come to lead elsewhere
// (called under the registry's lock).
void warn_moved_trusted_folders(const std::vector<std::filesystem::path>& moved) {
    // Has no lock of its own and relies on the caller holding the registry's.
    static std::set<std::filesystem::path> warned;
    for (const auto& folder : moved) {
        if (!warned.insert(folder).second) continue;
        log::event(kTrustedFolderTarget, log::Level::Warn,
                   "PKCS11 trusted folder moved or replaced, trusted for nothing: its path no longer leads to the "
                   "folder trusted at start-up: " + folder.string());
    }
}

// One WARN for each library refused for what a file system shows (an
// overlay or mirror whose layers others may change): said once per path,
// for as many paths as the set keeps. Called under the registry lock.
void warn_overlay_refusal(const CheckedLibrary& checked, const std::string& path) {
    static std::set<std::string> warned;
    constexpr std::size_t kMaxWarned = 256;
    // Uses the path as asked for when the check ended before it had a resolved one.
    const std::string& named = checked.real_path.empty() ? path : checked.real_path;
    // The size test comes first: once 256 paths are kept, nothing more is inserted or said, so the
    // set cannot grow without end.
    if (warned.size() >= kMaxWarned || !warned.insert(named).second) return;
    const std::string what = checked.fault == LibraryFileFault::on_overlay
                                 ? std::string(fault_text(LibraryFileFault::on_overlay))
                                 : "a folder or library the loader would take for it lies on an overlay or a mirror "
                                   "whose layers are not root's alone";
    log::event(kTrustedFolderTarget, log::Level::Warn,
               "Not loaded as a PKCS11 library: " + what + ": " + log::quoted(named));
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no closing NUL, so the
// size must come from the field and not from a search for its end.
std::string field_text(const unsigned char* bytes, std::size_t size) {
    return blank_padded_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// For the session limits, where two values of the standard are no numbers but mean "no limit" and
// "not told". A limit of 10 becomes "Max(10)".
std::string count_text(CK_ULONG value) {
    if (value == CK_EFFECTIVELY_INFINITE) return "Infinite";
    if (value == CK_UNAVAILABLE_INFORMATION) return "Unavailable";
    return "Max(" + std::to_string(value) + ")";
}

// Keeps the marker for "not told" from being reported as a huge number. A real 0 stays 0.
std::optional<std::uint64_t> available(CK_ULONG value) {
    if (value == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
    return value;
}

std::string version_text(const CK_VERSION& v) {
    return std::to_string(unsigned(v.major)) + "." + std::to_string(unsigned(v.minor));
}

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    std::string_view name;
};
// The mechanisms the token information reports (0x1056 is spelt out: the
// header lacks it).
constexpr MechanismRow kMechanisms[] = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "CKM_RSA_PKCS"},
    {0x9, "CKM_RSA_PKCS_OAEP"},
    {0xD, "CKM_RSA_PKCS_PSS"},
    {0x40, "CKM_SHA256_RSA_PKCS"},
    {0x41, "CKM_SHA384_RSA_PKCS"},
    {0x42, "CKM_SHA512_RSA_PKCS"},
    {0x131, "CKM_DES3_KEY_GEN"},
    {0x132, "CKM_DES3_ECB"},
    {0x220, "CKM_SHA_1"},
    {0x250, "CKM_SHA256"},
    {0x260, "CKM_SHA384"},
    {0x270, "CKM_SHA512"},
    {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1041, "CKM_ECDSA"},
    {0x1050, "CKM_ECDH1_DERIVE"},
    {0x1055, "CKM_EC_EDWARDS_KEY_PAIR_GEN"},
    {0x1056, "CKM_EC_MONTGOMERY_KEY_PAIR_GEN"},
    {0x1080, "CKM_AES_KEY_GEN"},
};

// ------------------------------------------------------- shared contexts

struct Entry {
    // Shared with every context of the path. The holder count below, not the number of shared
    // pointers, decides when the library is unloaded.
    std::shared_ptr<Pkcs11Context::Loaded> loaded;
    // Counts the handles given out. It is 0 only between the making of the entry and the increment
    // in initialize, both under the registry's lock.
    std::size_t holders = 0;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, Entry>& registry() {
    // Never deleted, so a handle released while the program's static objects are being destroyed
    // still finds the map.
    static auto* r = new std::map<std::string, Entry>();
    return *r;
}

}  // namespace

struct Pkcs11Context::Loaded {
    // The path as the caller gave it, which is also the registry key. The path actually opened is
    // the resolved one and is not kept here.
    std::string path;
    void* handle = nullptr;
    // Points to a table the library provides, so it must not be used after dlclose.
    CK_FUNCTION_LIST* functions = nullptr;
};

namespace {

// C_Finalize has to run before dlclose, since its code and the table lie in the library. Its
// failure is only logged and the library is unloaded all the same. Clearing both pointers makes a
// second call do nothing.
void finalize_and_unload(Pkcs11Context::Loaded& loaded) {
    if (loaded.functions != nullptr && loaded.functions->C_Finalize != nullptr) {
        CK_RV rv = loaded.functions->C_Finalize(nullptr);
        if (rv != CKR_OK) log_error("C_Finalize failed: " + rv_name(rv));
    }
    loaded.functions = nullptr;
    if (loaded.handle != nullptr) dlclose(loaded.handle);
    loaded.handle = nullptr;
}

// C_Initialize with OS locking and no mutex functions.
CK_RV initialize_library(CK_FUNCTION_LIST& list) {
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    // This flag with four null mutex functions tells the library that several threads may call it
    // and that it should lock with the system's own means.
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    return list.C_Initialize(&args);
}

// Lets one holder go; the last one finalises and unloads the library.
struct Release {
    void operator()(Pkcs11Context* context) const {
        {
            // The lock covers the count, the finalising and the erasing, so an initialize for the
            // same path on another thread either shares the live entry or loads anew after the
            // unload.
            std::lock_guard lock(registry_mutex());
            auto it = registry().find(path);
            // The count drops as part of this test; with two holders the first release leaves 1
            // and stops here.
            if (it != registry().end() && --it->second.holders == 0) {
                finalize_and_unload(*it->second.loaded);
                registry().erase(it);
            }
        }
        // Deleted even when no entry was found, and only after the lock has been given up.
        delete context;
    }
    // The deleter's own copy of the registry key, so it need not read it from the context.
    std::string path;
};

}  // namespace

const std::string& Pkcs11Context::path() const { return loaded_->path; }
const void* Pkcs11Context::functions() const { return loaded_->functions; }

// Counts registry entries, one for each path text given to initialize, however many handles share
// it.
std::size_t loaded_libraries() {
    std::lock_guard lock(registry_mutex());
    return registry().size();
}

Outcome<ContextHandle> initialize(const std::string& path) {
    // Held to the end, so two threads asking for the same path cannot both load it. A slow library
    // makes every other initialize and release wait.
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(path);
    // Checking and loading happen only for a path not yet registered. A later call for the same
    // path skips this block and takes one more hold.
    if (it == registry().end()) {
        auto loaded = std::make_shared<Pkcs11Context::Loaded>();
        loaded->path = path;
        // Loading runs the file's constructors: only a checked PKCS#11 library
        // gets that far, and it is loaded by the resolved path that was judged.
        const auto checked = check_library_file(path, folders_trusted_for_loading());
        warn_moved_trusted_folders(checked.moved_trusted);
        if (checked.fault != LibraryFileFault::none) {
            log::event(kImplTarget, log::Level::Debug,
                       "Not loaded as a PKCS11 library: " + std::string(fault_text(checked.fault)));
            if (checked.through_overlay) warn_overlay_refusal(checked, path);
            // Said once: the environment refuses every library alike.
            static std::atomic<bool> warned{false};
            // The fault is tested before exchange, so another fault does not use up the single
            // warning.
            if (checked.fault == LibraryFileFault::library_path_folder && !warned.exchange(true))
                log::event(kTrustedFolderTarget, log::Level::Warn,
                           "No PKCS11 library is loaded while LD_LIBRARY_PATH names a folder that is not root's "
                           "alone and not trusted (or not absolute)");
            return Error::of(Pkcs11ReaderError::InitializeException);
        }
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later request.
        // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries
        // loaded afterwards.
        loaded->handle = dlopen(checked.real_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (loaded->handle == nullptr) return Error::of(Pkcs11ReaderError::InitializeException);
        auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(loaded->handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* list = nullptr;
        // The order matters: each test makes the next one possible. C_GetFunctionList may be
        // called before C_Initialize, and since nothing has been initialised yet, dlclose alone is
        // enough on failure.
        if (get_list == nullptr || get_list(&list) != CKR_OK || list == nullptr || list->C_Initialize == nullptr) {
            dlclose(loaded->handle);
            return Error::of(Pkcs11ReaderError::InitializeException);
        }
        // Set before C_Initialize is tried, so that finalize_and_unload finds the table if that
        // fails.
        loaded->functions = list;
        if (initialize_library(*list) != CKR_OK) {
            finalize_and_unload(*loaded);
            return Error::of(Pkcs11ReaderError::InitializeException);
        }
        // Registered only after everything succeeded. A failed attempt leaves no entry, and the
        // next call for the path starts again with the check.
        it = registry().emplace(path, Entry{std::move(loaded), 0}).first;
    }
    ++it->second.holders;
    // Each call creates its own context around the shared library, and its deleter gives back
    // exactly the hold taken on the line above.
    return ContextHandle(new Pkcs11Context(it->second.loaded), Release{path});
}

// Finalises and initialises a loaded library again without unloading it, so contexts stay valid
// while the sessions and object handles of the library do not. It acts only if the holder count is
// the one the caller expects: a caller that passes 1 gets false, with nothing done, when someone
// else also holds the library.
Outcome<bool> reinitialize(const ContextHandle& context, std::size_t holders) {
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(context->path());
    if (it == registry().end() || it->second.holders != holders) return false;
    auto* list = static_cast<CK_FUNCTION_LIST*>(const_cast<void*>(context->functions()));
    if (list == nullptr) return Error::of(Pkcs11ReaderError::InitializeException);
    if (list->C_Finalize != nullptr) {
        CK_RV rv = list->C_Finalize(nullptr);
        if (rv != CKR_OK) log_error("C_Finalize failed: " + rv_name(rv));
    }
    // On failure the library stays loaded and registered but is not initialised; its holders still
    // have to release it.
    if (initialize_library(*list) != CKR_OK) return Error::of(Pkcs11ReaderError::InitializeException);
    return true;
}

// ------------------------------------------------------------ mechanisms

std::optional<std::string_view> mechanism_name(MechanismType type) {
    // No name means a mechanism that is not reported; get_token_info passes over it.
    for (const auto& row : kMechanisms)
        if (row.type == type) return row.name;
    return std::nullopt;
}

// ------------------------------------------------------------ sessions

Pkcs11Session::~Pkcs11Session() {
    // A session without a context has nothing to close.
    if (!context_) return;
    // Logging out comes before closing, as C_Logout needs a valid session handle. A destructor has
    // no way to return an error, so failures are only logged.
    if (logged_in_) {
        CK_RV rv = fns(context_)->C_Logout(handle_);
        // CKR_USER_NOT_LOGGED_IN already is the wanted state and is not worth an error line.
        if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) log_error("C_Logout failed: " + rv_name(rv));
    }
    CK_RV rv = fns(context_)->C_CloseSession(handle_);
    if (rv != CKR_OK) log_error("C_CloseSession failed: " + rv_name(rv));
}

std::optional<Error> Pkcs11Session::logout() {
    // Cleared before the call, so the destructor does not log out a second time even if this
    // attempt fails. The session itself stays open until it is destroyed.
    logged_in_ = false;
    CK_RV rv = fns(context_)->C_Logout(handle_);
    if (rv != CKR_OK) return Error::failure("C_Logout", rv);
    return std::nullopt;
}

namespace {

Outcome<Pkcs11Session> open_session(const ContextHandle& context, SlotId slot) {
    CK_SESSION_HANDLE handle = 0;
    // CKF_SERIAL_SESSION is demanded by the standard. Without CKF_RW_SESSION the session is
    // read-only, which is enough for searching, signing and verifying.
    CK_RV rv = fns(context)->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK) return Error::failure("C_OpenSession", rv);
    return Pkcs11Session(context, handle);
}

// Runs a search to its end: batches of ten handles until one is empty.
Outcome<std::vector<CK_OBJECT_HANDLE>> find_objects(const ContextHandle& context, CK_SESSION_HANDLE session,
                                                    CK_ATTRIBUTE* templ, CK_ULONG count) {
    const CK_FUNCTION_LIST* f = fns(context);
    // A session can run one search at a time, so every way out after a successful start must call
    // C_FindObjectsFinal. Otherwise the next search on this session would be refused as still
    // active.
    CK_RV rv = f->C_FindObjectsInit(session, templ, count);
    if (rv != CKR_OK) return Error::failure("C_FindObjectsInit", rv);
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        CK_ULONG got = 0;
        rv = f->C_FindObjects(session, batch, kFindBatch, &got);
        if (rv != CKR_OK) {
            f->C_FindObjectsFinal(session);
            return Error::failure("C_FindObjects", rv);
        }
        // Tested before the handles are copied, because the copy below would read past the end of
        // `batch`.
        if (got > kFindBatch) {
            f->C_FindObjectsFinal(session);
            return Error::failure("C_FindObjects reported more handles than asked for");
        }
        // Only an empty batch ends the search, not a short one: 23 objects take four calls, giving
        // 10, 10, 3 and 0.
        if (got == 0) break;
        found.insert(found.end(), batch, batch + got);
    }
    rv = f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return Error::failure("C_FindObjectsFinal", rv);
    return found;
}

// The order is fixed: read_certificate picks its values by position, 0 for CKA_ID up to 7 for
// CKA_HASH_OF_ISSUER_PUBLIC_KEY. The names below must stay in step with it.
constexpr CK_ATTRIBUTE_TYPE kCertificateAttributes[] = {
    CKA_ID,         CKA_VALUE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_HASH_OF_ISSUER_PUBLIC_KEY};
constexpr std::string_view kCertificateAttributeNames[] = {
    "CKA_ID",  "CKA_VALUE", "CKA_ISSUER", "CKA_SERIAL_NUMBER", "CKA_SUBJECT",
    "CKA_URL", "CKA_HASH_OF_SUBJECT_PUBLIC_KEY", "CKA_HASH_OF_ISSUER_PUBLIC_KEY"};
constexpr std::size_t kAttributeCount = std::size(kCertificateAttributes);

// The certificate record of one object, or none when it has no value or its
// attributes cannot be read.
std::optional<VrkCertificateInfo> read_certificate(const ContextHandle& context, CK_SESSION_HANDLE session,
                                                   CK_OBJECT_HANDLE object) {
    const CK_FUNCTION_LIST* f = fns(context);
    CK_ATTRIBUTE probe[kAttributeCount];
    // A null pointer asks only for the length, so this first call fills in ulValueLen and copies
    // no bytes.
    for (std::size_t i = 0; i < kAttributeCount; ++i) probe[i] = {kCertificateAttributes[i], nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, object, probe, kAttributeCount);
    // The line is built only when it will be logged. It comes before the return value is judged,
    // so the lengths are shown for a failing object too.
    if (log::enabled(kImplTarget, log::Level::Debug)) {
        std::string line = "===> Value Attribute Types: [";
        for (std::size_t i = 0; i < kAttributeCount; ++i) {
            if (i) line += ", ";
            line += std::string(kCertificateAttributeNames[i]) + ": ";
            line += probe[i].ulValueLen == CK_UNAVAILABLE_INFORMATION ? std::string("Unavailable")
                                                                     : "Length(" + std::to_string(probe[i].ulValueLen) + ")";
        }
        log_debug(line + "]");
    }
    // These two codes concern single attributes: the call still answers for the others and marks
    // the refused ones as unavailable. Any other failure makes the lengths meaningless.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) return std::nullopt;

    // Given its full size at once and never grown, because `wanted` and `to_read` keep pointers
    // into its strings.
    std::vector<std::string> values(kAttributeCount);
    std::vector<CK_ATTRIBUTE> wanted;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < kAttributeCount; ++i) {
        const CK_ULONG length = probe[i].ulValueLen;
        // Left out of `wanted`, so the attribute ends as absent and not as empty.
        if (length == CK_UNAVAILABLE_INFORMATION) continue;
        if (length > kMaxAttributeLength) return std::nullopt;
        values[i].resize(length);
        wanted.push_back({kCertificateAttributes[i], length ? values[i].data() : nullptr, length});
        // Leads from a place in `wanted` back to the attribute. With only CKA_URL (5) unavailable
        // it holds 0, 1, 2, 3, 4, 6, 7, so wanted[5] belongs to attribute 6.
        index.push_back(i);
    }
    std::vector<bool> present(kAttributeCount, false);
    std::vector<CK_ATTRIBUTE> to_read;
    for (std::size_t k = 0; k < wanted.size(); ++k) present[index[k]] = true;
    // Only attributes with bytes need a second call; one of length 0 is an empty text.
    std::vector<std::size_t> read_index;
    for (std::size_t k = 0; k < wanted.size(); ++k)
        if (wanted[k].ulValueLen > 0) {
            to_read.push_back(wanted[k]);
            read_index.push_back(index[k]);
        }
    if (!to_read.empty()) {
        std::vector<CK_ULONG> given;
        // The call overwrites ulValueLen, so the sizes of the buffers are kept aside to compare
        // with.
        for (const auto& a : to_read) given.push_back(a.ulValueLen);
        rv = f->C_GetAttributeValue(session, object, to_read.data(), to_read.size());
        if (rv != CKR_OK) return std::nullopt;
        for (std::size_t k = 0; k < to_read.size(); ++k) {
            // A length beyond the buffer we gave is a lie: the object is skipped.
            if (to_read[k].ulValueLen == CK_UNAVAILABLE_INFORMATION || to_read[k].ulValueLen > given[k])
                return std::nullopt;
            // A value may turn out shorter than first announced; the unused tail is cut off so
            // that it is not encoded.
            values[read_index[k]].resize(to_read[k].ulValueLen);
        }
    }
    // Keeps absent and empty apart: an attribute the object lacks gives none, one of length 0 the
    // encoding of no bytes.
    auto b64 = [&](std::size_t i) -> std::optional<std::string> {
        if (!present[i]) return std::nullopt;
        return base64::encode(values[i]);
    };
    VrkCertificateInfo info;
    info.id = b64(0);
    info.data = b64(1);
    info.issuer = b64(2);
    info.serial_number = b64(3);
    info.subject = b64(4);
    // The one value kept as text and not as base64. Bytes that are not valid UTF-8 become an empty
    // text, so the field still shows that the attribute was there.
    if (present[5]) info.url = unicode::is_valid_utf8(values[5]) ? values[5] : std::string();
    info.hash_sub_pub_key = b64(6);
    info.hash_iss_pub_key = b64(7);
    if (!info.data) return std::nullopt;
    return info;
}

}  // namespace

std::string debug_string(const VrkCertificateInfo& info) {
    // An absent value is written as None and a present one, even if empty, as Some with the quoted
    // text.
    auto part = [](std::string_view name, const std::optional<std::string>& value) {
        return std::string(name) + ": " + (value ? "Some(" + log::quoted(*value) + ")" : std::string("None"));
    };
    return "VrkCertificateInfo { " + part("id", info.id) + ", " + part("data", info.data) + ", " +
           part("subject", info.subject) + ", " + part("issuer", info.issuer) + ", " +
           part("serial_number", info.serial_number) + ", " + part("url", info.url) + ", " +
           part("hash_sub_pub_key", info.hash_sub_pub_key) + ", " + part("hash_iss_pub_key", info.hash_iss_pub_key) +
           " }";
}

// ------------------------------------------------------------ slots

Outcome<std::vector<ListedSlot>> list_slots(const ContextHandle& context) {
    const CK_FUNCTION_LIST* f = fns(context);
    CK_ULONG count = 0;
    // CK_TRUE limits the list to slots that hold a token. The null pointer asks for the count
    // only.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return Error::of(Pkcs11ReaderError::GetSlotListException);
    std::vector<CK_SLOT_ID> slots;
    for (;;) {
        if (count > kMaxSlots) return Error::of(Pkcs11ReaderError::GetSlotListException);
        slots.assign(count, 0);
        CK_ULONG given = count;
        rv = f->C_GetSlotList(CK_TRUE, slots.empty() ? nullptr : slots.data(), &count);
        // A token may be inserted between the two calls. The library then reports the larger
        // count, and the loop checks it against the bound and tries again with that much room.
        if (rv == CKR_BUFFER_TOO_SMALL) continue;
        // A count above the room given would make resize add slots the library never wrote.
        if (rv != CKR_OK || count > given) return Error::of(Pkcs11ReaderError::GetSlotListException);
        slots.resize(count);
        break;
    }
    std::vector<ListedSlot> listed;
    listed.reserve(slots.size());
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info{};
        // One slot that cannot be described fails the whole list, so a caller never gets a partial
        // one.
        if (f->C_GetSlotInfo(slot, &info) != CKR_OK) return Error::of(Pkcs11ReaderError::GetSlotInfoException);
        const std::string description = field_text(info.slotDescription, sizeof info.slotDescription);
        listed.push_back({slot, std::string(unicode::trim(description))});
    }
    return listed;
}

// The name must equal the trimmed description exactly. If several slots share a description, the
// last in the list wins, because the loop does not stop at a match.
Outcome<SlotId> find_slot(const std::vector<ListedSlot>& listed, std::string_view name) {
    std::optional<SlotId> found;
    for (const ListedSlot& entry : listed) {
        if (entry.description == name) found = entry.slot;
    }
    if (!found) return Error::of(Pkcs11ReaderError::InitializeException);
    return *found;
}

Outcome<SlotId> match_slot(const ContextHandle& context, std::string_view name) {
    auto listed = list_slots(context);
    if (!listed) return listed.error();
    return find_slot(*listed, name);
}

Outcome<PKCS11TokenInfo> get_token_info(const ContextHandle& context, SlotId slot) {
    const CK_FUNCTION_LIST* f = fns(context);
    CK_TOKEN_INFO token{};
    CK_RV rv = f->C_GetTokenInfo(slot, &token);
    if (rv != CKR_OK) return Error::failure("C_GetTokenInfo", rv);
    if (token.flags & CKF_CLOCK_ON_TOKEN) {
        // utcTime means something only on a token with a clock. Its first 14 characters are
        // YYYYMMDDhhmmss and must be digits; the time is checked here but not passed on.
        if (!std::all_of(token.utcTime, token.utcTime + 14, [](unsigned char c) { return c >= '0' && c <= '9'; }))
            return Error::failure("utcTime is not a time");
    }
    PKCS11TokenInfo out;
    out.slot = std::to_string(slot);
    out.label = field_text(token.label, sizeof token.label);
    out.manufacturer_id = field_text(token.manufacturerID, sizeof token.manufacturerID);
    out.model = field_text(token.model, sizeof token.model);
    out.serial_number = field_text(token.serialNumber, sizeof token.serialNumber);
    const CK_FLAGS b = token.flags;
    // Every flag gets a value, true or false; none is left empty.
    auto bit = [&](CK_FLAGS mask) { return std::optional<bool>((b & mask) != 0); };
    // Filled by position, so this order must match the members of PKCS11TokenFlags. As all of them
    // have the same type, two exchanged lines would still compile.
    out.flags = PKCS11TokenFlags{bit(CKF_RNG),
                                 bit(CKF_WRITE_PROTECTED),
                                 bit(CKF_LOGIN_REQUIRED),
                                 bit(CKF_USER_PIN_INITIALIZED),
                                 bit(CKF_RESTORE_KEY_NOT_NEEDED),
                                 bit(CKF_CLOCK_ON_TOKEN),
                                 bit(CKF_PROTECTED_AUTHENTICATION_PATH),
                                 bit(CKF_DUAL_CRYPTO_OPERATIONS),
                                 bit(CKF_TOKEN_INITIALIZED),
                                 bit(CKF_SECONDARY_AUTHENTICATION),
                                 bit(CKF_USER_PIN_COUNT_LOW),
                                 bit(CKF_USER_PIN_FINAL_TRY),
                                 bit(CKF_USER_PIN_LOCKED),
                                 bit(CKF_USER_PIN_TO_BE_CHANGED),
                                 bit(CKF_SO_PIN_COUNT_LOW),
                                 bit(CKF_SO_PIN_FINAL_TRY),
                                 bit(CKF_SO_PIN_LOCKED),
                                 bit(CKF_SO_PIN_TO_BE_CHANGED)};
    out.ul_max_session_count = count_text(token.ulMaxSessionCount);
    out.ul_session_count = available(token.ulSessionCount);
    out.ul_max_rw_session_count = count_text(token.ulMaxRwSessionCount);
    out.ul_max_pin_len = token.ulMaxPinLen;
    out.ul_min_pin_len = token.ulMinPinLen;
    out.ul_total_public_memory = available(token.ulTotalPublicMemory);
    out.ul_free_public_memory = available(token.ulFreePublicMemory);
    out.ul_total_private_memory = available(token.ulTotalPrivateMemory);
    out.ul_free_private_memory = available(token.ulFreePrivateMemory);
    out.hardware_version = version_text(token.hardwareVersion);
    out.firmware_version = version_text(token.firmwareVersion);

    CK_ULONG count = 0;
    rv = f->C_GetMechanismList(slot, nullptr, &count);
    if (rv != CKR_OK) return Error::failure("C_GetMechanismList", rv);
    // Checked before the vector is allocated, since the count comes from the library.
    if (count > kMaxMechanisms) return Error::failure("C_GetMechanismList reported too many mechanisms");
    std::vector<CK_MECHANISM_TYPE> types(count);
    const CK_ULONG given = count;
    // No second try as in list_slots: if the list has grown since the count was taken,
    // CKR_BUFFER_TOO_SMALL is returned as a failure.
    rv = f->C_GetMechanismList(slot, types.empty() ? nullptr : types.data(), &count);
    if (rv != CKR_OK) return Error::failure("C_GetMechanismList", rv);
    if (count > given) return Error::failure("C_GetMechanismList reported more mechanisms than it was given room for");
    types.resize(count);
    std::vector<PKCS11MechanismInfo> mechanisms;
    for (CK_MECHANISM_TYPE type : types) {
        auto name = mechanism_name(type);
        // Skipped before C_GetMechanismInfo is called, so a vendor's own mechanisms neither appear
        // nor can make the request fail.
        if (!name) continue;
        CK_MECHANISM_INFO info{};
        rv = f->C_GetMechanismInfo(slot, type, &info);
        if (rv != CKR_OK) return Error::failure("C_GetMechanismInfo", rv);
        const CK_FLAGS m = info.flags;
        auto mbit = [&](CK_FLAGS mask) { return std::optional<bool>((m & mask) != 0); };
        // Also filled by position: the flags must keep the order of PKCS11MechanismFlags, followed
        // by the smallest and largest key size.
        mechanisms.push_back(PKCS11MechanismInfo{
            std::string(*name),
            PKCS11MechanismFlags{mbit(CKF_HW), mbit(CKF_ENCRYPT), mbit(CKF_DECRYPT), mbit(CKF_DIGEST), mbit(CKF_SIGN),
                                 mbit(CKF_SIGN_RECOVER), mbit(CKF_VERIFY), mbit(CKF_VERIFY_RECOVER),
                                 mbit(CKF_GENERATE), mbit(CKF_GENERATE_KEY_PAIR), mbit(CKF_WRAP), mbit(CKF_UNWRAP),
                                 mbit(CKF_EXTENSION), mbit(CKF_EC_F_P), mbit(CKF_EC_NAMEDCURVE),
                                 mbit(CKF_EC_UNCOMPRESS), mbit(CKF_EC_COMPRESS)},
            std::uint64_t(info.ulMinKeySize), std::uint64_t(info.ulMaxKeySize)});
    }
    out.mechanisms = std::move(mechanisms);
    return out;
}

// ------------------------------------------------------------ certificates

Outcome<std::vector<VrkCertificateInfo>> get_certificates(const ContextHandle& context, SlotId slot) {
    // No login takes place, so a token shows only its public objects.
    auto session = open_session(context, slot);
    if (!session) return Error::with(Pkcs11ReaderError::OpenSessionInfoException, session.error());
    CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
    // The template holds a pointer to `klass`, which therefore has to live until the search is
    // done.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass}};
    auto handles = find_objects(context, session->handle(), templ, 1);
    if (!handles) return Error::with(Pkcs11ReaderError::CertificateException, handles.error());
    log_debug("Found " + std::to_string(handles->size()) + " public certificates");
    std::vector<VrkCertificateInfo> out;
    for (CK_OBJECT_HANDLE object : *handles) {
        auto info = read_certificate(context, session->handle(), object);
        // A certificate that cannot be read is left out and the others are still returned. The
        // result may thus be shorter than the number logged above.
        if (!info) continue;
        // Behind the log's lines, so the "Found" line above comes first on a
        // log written to standard output.
        log::write_stdout("[Certificate]::" + debug_string(*info));
        out.push_back(std::move(*info));
    }
    (void)session->logout();
    // The answer of the logout before this is ignored: the list is complete, and no login was made
    // here that would have to be undone.
    return out;
}

Outcome<VrkCertificateInfo> get_certificate(const ContextHandle& context, SlotId slot, std::string_view id) {
    // Reads, and prints, every certificate on the token before choosing one.
    auto all = get_certificates(context, slot);
    if (!all) return all.error();
    std::optional<VrkCertificateInfo> found;
    for (auto& info : *all)
        if (info.id.value_or("???") == id) found = std::move(info);
    if (!found) return Error::of(Pkcs11ReaderError::CertificateNotFoundException);
    return std::move(*found);
}

// ------------------------------------------------------------ login, sign, verify

Outcome<Pkcs11Session> login(const ContextHandle& context, SlotId slot, std::string_view pin) {
    // On success the open session goes to the caller, and its destructor later logs out and closes
    // it. If the login fails, the session is closed on return.
    auto session = open_session(context, slot);
    if (!session) return session.error();
    CK_RV rv = fns(context)->C_Login(session->handle(), CKU_USER,
                                     reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    // Wrapped as a LoginFailedException because Error::is_pin_refusal accepts no other kind. Any
    // answer but CKR_OK counts as failure, CKR_USER_ALREADY_LOGGED_IN included.
    if (rv != CKR_OK) return Error::with(Pkcs11ReaderError::LoginFailedException, Error::failure("C_Login", rv));
    // Comes only after C_Login has succeeded, so a refused login leaves nothing for the destructor
    // to log out.
    session->logged_in();
    return session;
}

Outcome<MechanismType> mechanism_for(std::string_view name) {
    // Makes the name independent of case: "sha256" and "SHA256" choose the same mechanism.
    const std::string upper = to_upper(name);
    if (upper == "SHA256") return MechanismType(CKM_SHA256_RSA_PKCS);
    if (upper == "SHA384") return MechanismType(CKM_SHA384_RSA_PKCS);
    if (upper == "SHA512") return MechanismType(CKM_SHA512_RSA_PKCS);
    // CKM_ECDSA signs the bytes as they are, so the caller passes a digest. The three mechanisms
    // above hash the data themselves.
    if (upper == "ECDSA") return MechanismType(CKM_ECDSA);
    return Error::of(Pkcs11ReaderError::AlgorithmNotFoundException);
}

Outcome<std::string> sign(const ContextHandle& context, SlotId slot, std::string_view pin, std::string_view id,
                          std::string_view algorithm, std::string_view data) {
    // Decoded before the login, so a malformed id is refused without using the PIN.
    auto key_id = base64::decode(id);
    if (!key_id) return Error::of(Pkcs11ReaderError::CertificateNotFoundException);
    auto session = login(context, slot, pin);
    if (!session) return session.error();
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    // All three attributes must match: a private key with this id that is allowed to sign. The
    // values are passed by pointer and must outlive the search.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass},
                            {CKA_ID, key_id->data(), key_id->size()},
                            {CKA_SIGN, &yes, sizeof yes}};
    auto keys = find_objects(context, session->handle(), templ, 3);
    if (!keys) return Error::with(Pkcs11ReaderError::CertificateNotFoundException, keys.error());
    if (keys->empty()) return Error::of(Pkcs11ReaderError::CertificateIdException);
    // With two matching keys it would be left to chance which one signs, so neither is used.
    if (keys->size() > 1) return Error::of(Pkcs11ReaderError::CertificateNotFoundException);
    auto mechanism_type = mechanism_for(algorithm);
    if (!mechanism_type) return mechanism_type.error();

    const CK_FUNCTION_LIST* f = fns(context);
    CK_MECHANISM mechanism{*mechanism_type, nullptr, 0};
    CK_RV rv = f->C_SignInit(session->handle(), &mechanism, keys->front());
    if (rv != CKR_OK) return Error::with(Pkcs11ReaderError::SignatureException, Error::failure("C_SignInit", rv));
    auto* input = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
    CK_ULONG length = 0;
    // With a null buffer C_Sign only reports the length needed and the operation stays active, so
    // the second call needs no new C_SignInit.
    rv = f->C_Sign(session->handle(), input, data.size(), nullptr, &length);
    if (rv != CKR_OK) return Error::with(Pkcs11ReaderError::SignatureException, Error::failure("C_Sign", rv));
    if (length > kMaxSignatureLength)
        return Error::with(Pkcs11ReaderError::SignatureException, Error::failure("C_Sign reported an oversized signature"));
    std::string signature(length, '\0');
    // The second call overwrites `length`, so the room given is remembered for the comparison.
    const CK_ULONG given = length;
    rv = f->C_Sign(session->handle(), input, data.size(), reinterpret_cast<CK_BYTE*>(signature.data()), &length);
    if (rv != CKR_OK) return Error::with(Pkcs11ReaderError::SignatureException, Error::failure("C_Sign", rv));
    if (length > given)
        return Error::with(Pkcs11ReaderError::SignatureException,
                           Error::failure("C_Sign reported more bytes than it was given room for"));
    // The first call may report an upper bound; cutting to the real length keeps padding zeros out
    // of the encoded signature.
    signature.resize(length);
    return base64::encode(signature);
}

// Answers true or an error, never false: a signature that does not match arrives as a
// VerificationException carrying the library's code, such as CKR_SIGNATURE_INVALID.
Outcome<bool> verify(const ContextHandle& context, SlotId slot, std::string_view pin, std::string_view id,
                     std::string_view algorithm, std::string_view data, std::string_view signature) {
    auto key_id = base64::decode(id);
    // The same malformed id gives CertificateNotFoundException in sign, so callers of both have to
    // expect either error.
    if (!key_id) return Error::of(Pkcs11ReaderError::CertificateIdException);
    auto session = login(context, slot, pin);
    if (!session) return session.error();
    CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass},
                            {CKA_ID, key_id->data(), key_id->size()},
                            {CKA_VERIFY, &yes, sizeof yes}};
    auto keys = find_objects(context, session->handle(), templ, 3);
    if (!keys) {
        // An error of the logout takes precedence over that of the search. The early returns below
        // leave the logout to the session's destructor.
        if (auto failed = session->logout()) return *failed;
        return Error::with(Pkcs11ReaderError::CertificateNotFoundException, keys.error());
    }
    if (keys->empty()) return Error::of(Pkcs11ReaderError::CertificateIdException);
    auto mechanism_type = mechanism_for(algorithm);
    if (!mechanism_type) return mechanism_type.error();

    const CK_FUNCTION_LIST* f = fns(context);
    CK_MECHANISM mechanism{*mechanism_type, nullptr, 0};
    // Holds the outcome back until the logout has been done, so that both ways through this block
    // share it.
    std::optional<Error> failure;
    // Several matching public keys are accepted here, unlike in sign, and the first one found is
    // used.
    CK_RV rv = f->C_VerifyInit(session->handle(), &mechanism, keys->front());
    if (rv != CKR_OK) {
        failure = Error::failure("C_VerifyInit", rv);
    } else {
        rv = f->C_Verify(session->handle(), reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data())), data.size(),
                         reinterpret_cast<CK_BYTE*>(const_cast<char*>(signature.data())), signature.size());
        if (rv != CKR_OK) failure = Error::failure("C_Verify", rv);
    }
    // Reported even when the verification succeeded, so true also means that the logout worked.
    if (auto failed = session->logout()) return *failed;
    if (failure) return Error::with(Pkcs11ReaderError::VerificationException, *failure);
    return true;
}

}  // namespace vrk::reader_lib
