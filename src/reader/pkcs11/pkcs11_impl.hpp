// The reader library: drives a vendor PKCS#11 library loaded from a file.
//
// Every operation is a plain blocking call into the vendor library; callers
// run them on the blocking pool. An operation yields its result or an
// `Error`: a `Pkcs11ReaderError` of this library, or the PKCS#11 failure
// (a CKR_ value, a missing entry point, a value that cannot be converted)
// passed through.
//
// One context per library file is shared by the whole process: `initialize`
// loads the file and calls C_Initialize for the first holder only, and the
// last holder to let go calls C_Finalize and unloads it, so overlapping
// requests on one library never refuse or end each other's work.
//
// Nothing the vendor library reports is trusted: a count or length larger
// than the buffer it was given (or than a sane bound) fails the call, and no
// byte is read or written past a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"

namespace vrk::reader_lib {

// CK_ULONG of this platform.
using Ulong = unsigned long;
using SlotId = Ulong;
using MechanismType = Ulong;

inline constexpr std::string_view kImplTarget = "vrk_reader::pkcs11::pkcs11_impl";

enum class Pkcs11ReaderError {
    InitializeException,
    GetSlotListException,
    GetSlotInfoException,
    OpenSessionInfoException,
    CertificateNotFoundException,
    CertificateIdException,
    AlgorithmNotFoundException,
    SignatureException,
    VerificationException,
    CertificateException,
    LoginFailedException,
};

// The error value of every operation.
struct Error {
    // Absent: a PKCS#11 failure passed through unchanged.
    std::optional<Pkcs11ReaderError> reader;
    // The failure's own text (the payload of the four text variants, or the
    // passed-through failure).
    std::string detail;
    // The CKR_ value behind the failure, when a standard function returned one.
    std::optional<Ulong> rv;

    static Error of(Pkcs11ReaderError e) { return {e, {}, std::nullopt}; }
    static Error with(Pkcs11ReaderError e, const Error& cause) { return {e, cause.detail, cause.rv}; }
    static Error failure(std::string function, Ulong rv);
    static Error failure(std::string text) { return {std::nullopt, std::move(text), std::nullopt}; }

    // "PKCS11 Login failed: C_Login: CKR_PIN_INCORRECT" and the like.
    std::string text() const;
    // The variant's name (with the payload for the text variants).
    std::string debug() const;
    // Whether the token refused the PIN at C_Login (wrong, locked, expired,
    // invalid or of a length the token refuses).
    bool is_pin_refusal() const;
    // Whether the failure says the library or the device is broken
    // (CKR_CRYPTOKI_NOT_INITIALIZED, CKR_GENERAL_ERROR, CKR_DEVICE_ERROR,
    // CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT,
    // CKR_FUNCTION_FAILED, CKR_HOST_MEMORY), as opposed to a refusal of what
    // was asked (a mechanism, an object, a PIN, the data).
    bool is_library_failure() const;
    // Whether the failure says the token or its slot is gone
    // (CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID, CKR_DEVICE_REMOVED,
    // CKR_TOKEN_NOT_RECOGNIZED), or that the library's own view of it broke
    // (CKR_GENERAL_ERROR: SoftHSM answers so for a token whose files went
    // away): what a library initialised afresh may answer otherwise.
    bool is_token_gone() const;
};

// The fixed text of a variant (without payload).
std::string_view error_text(Pkcs11ReaderError e);
std::string_view error_name(Pkcs11ReaderError e);
// "CKR_PIN_INCORRECT", or "CKR_0x..." for a value without a name.
std::string rv_name(Ulong rv);

template <class T>
using Outcome = vrk::Result<T, Error>;

// ----------------------------------------------------------------- records

struct PKCS11TokenFlags {
    std::optional<bool> is_random_number_generator, is_write_protected, is_login_required,
        is_user_pin_initialized, is_restore_key_not_needed, is_clock_on_token, is_protected_authentication_path,
        is_dual_crypto_operations, is_token_initialized, is_secondary_authentication, is_user_pin_count_low,
        is_user_pin_final_try, is_user_pin_locked, is_user_pin_to_be_changed, is_so_pin_count_low,
        is_so_pin_final_try, is_so_pin_locked, is_so_pin_to_be_changed;
    static constexpr auto fields() {
        using record::field;
        using R = PKCS11TokenFlags;
        return std::tuple{field("isRandomNumberGenerator", &R::is_random_number_generator),
                          field("isWriteProtected", &R::is_write_protected),
                          field("isLoginRequired", &R::is_login_required),
                          field("isUserPinInitialized", &R::is_user_pin_initialized),
                          field("isRestoreKeyNotNeeded", &R::is_restore_key_not_needed),
                          field("isClockOnToken", &R::is_clock_on_token),
                          field("isProtectedAuthenticationPath", &R::is_protected_authentication_path),
                          field("isDualCryptoOperations", &R::is_dual_crypto_operations),
                          field("isTokenInitialized", &R::is_token_initialized),
                          field("isSecondaryAuthentication", &R::is_secondary_authentication),
                          field("isUserPinCountLow", &R::is_user_pin_count_low),
                          field("isUserPinFinalTry", &R::is_user_pin_final_try),
                          field("isUserPinLocked", &R::is_user_pin_locked),
                          field("isUserPinToBeChanged", &R::is_user_pin_to_be_changed),
                          field("isSoPinCountLow", &R::is_so_pin_count_low),
                          field("isSoPinFinalTry", &R::is_so_pin_final_try),
                          field("isSoPinLocked", &R::is_so_pin_locked),
                          field("isSoPinToBeChanged", &R::is_so_pin_to_be_changed)};
    }
};

struct PKCS11MechanismFlags {
    std::optional<bool> is_hardware, is_encrypt, is_decrypt, is_digest, is_sign, is_sign_recover, is_verify,
        is_verify_recover, is_generate, is_generate_key_pair, is_wrap, is_unwrap, is_extension, is_ec_fp,
        is_ec_namedcurve, is_ec_uncompress, is_ec_compress;
    static constexpr auto fields() {
        using record::field;
        using R = PKCS11MechanismFlags;
        return std::tuple{field("isHardware", &R::is_hardware),       field("isEncrypt", &R::is_encrypt),
                          field("isDecrypt", &R::is_decrypt),         field("isDigest", &R::is_digest),
                          field("isSign", &R::is_sign),               field("isSignRecover", &R::is_sign_recover),
                          field("isVerify", &R::is_verify),           field("isVerifyRecover", &R::is_verify_recover),
                          field("isGenerate", &R::is_generate),       field("isGenerateKeyPair", &R::is_generate_key_pair),
                          field("isWrap", &R::is_wrap),               field("isUnwrap", &R::is_unwrap),
                          field("isExtension", &R::is_extension),     field("isEcFP", &R::is_ec_fp),
                          field("isEcNamedcurve", &R::is_ec_namedcurve),
                          field("isEcUncompress", &R::is_ec_uncompress),
                          field("isEcCompress", &R::is_ec_compress)};
    }
};

struct PKCS11MechanismInfo {
    std::optional<std::string> mechanism;
    std::optional<PKCS11MechanismFlags> flags;
    std::optional<std::uint64_t> ul_min_key_size;
    std::optional<std::uint64_t> ul_max_key_size;
    static constexpr auto fields() {
        using record::field;
        using R = PKCS11MechanismInfo;
        return std::tuple{field("mechanism", &R::mechanism), field("flags", &R::flags),
                          field("ulMinKeySize", &R::ul_min_key_size), field("ulMaxKeySize", &R::ul_max_key_size)};
    }
};

struct PKCS11TokenInfo {
    std::optional<std::string> slot, label, manufacturer_id, model, serial_number;
    std::optional<PKCS11TokenFlags> flags;
    std::optional<std::vector<PKCS11MechanismInfo>> mechanisms;
    std::optional<std::string> ul_max_session_count;
    std::optional<std::uint64_t> ul_session_count;
    std::optional<std::string> ul_max_rw_session_count;
    std::optional<std::uint64_t> ul_max_pin_len, ul_min_pin_len, ul_total_public_memory, ul_free_public_memory,
        ul_total_private_memory, ul_free_private_memory;
    std::optional<std::string> hardware_version, firmware_version;
    static constexpr auto fields() {
        using record::field;
        using R = PKCS11TokenInfo;
        return std::tuple{field("slot", &R::slot),
                          field("label", &R::label),
                          field("manufacturerId", &R::manufacturer_id),
                          field("model", &R::model),
                          field("serialNumber", &R::serial_number),
                          field("flags", &R::flags),
                          field("mechanisms", &R::mechanisms),
                          field("ulMaxSessionCount", &R::ul_max_session_count),
                          field("ulSessionCount", &R::ul_session_count),
                          field("ulMaxRwSessionCount", &R::ul_max_rw_session_count),
                          field("ulMaxPinLen", &R::ul_max_pin_len),
                          field("ulMinPinLen", &R::ul_min_pin_len),
                          field("ulTotalPublicMemory", &R::ul_total_public_memory),
                          field("ulFreePublicMemory", &R::ul_free_public_memory),
                          field("ulTotalPrivateMemory", &R::ul_total_private_memory),
                          field("ulFreePrivateMemory", &R::ul_free_private_memory),
                          field("hardwareVersion", &R::hardware_version),
                          field("firmwareVersion", &R::firmware_version)};
    }
};

// One certificate object of a token; base64 texts except `url`.
struct VrkCertificateInfo {
    std::optional<std::string> id, data, subject, issuer, serial_number, url, hash_sub_pub_key, hash_iss_pub_key;
    bool operator==(const VrkCertificateInfo&) const = default;
};

// `VrkCertificateInfo { id: Some("..."), data: None, ... }`
std::string debug_string(const VrkCertificateInfo& info);

// ----------------------------------------------------------------- context

class Pkcs11Context;
using ContextHandle = std::shared_ptr<Pkcs11Context>;

// An open read-only session; closing it (C_CloseSession) on destruction. It
// holds the context, so the library stays loaded while it lives.
class Pkcs11Session {
public:
    Pkcs11Session(ContextHandle context, Ulong handle) noexcept : context_(std::move(context)), handle_(handle) {}
    Pkcs11Session(Pkcs11Session&& other) noexcept
        : context_(std::move(other.context_)), handle_(other.handle_), logged_in_(other.logged_in_) {
        other.context_.reset();
    }
    Pkcs11Session& operator=(Pkcs11Session&&) = delete;
    Pkcs11Session(const Pkcs11Session&) = delete;
    ~Pkcs11Session();

    Ulong handle() const noexcept { return handle_; }
    // C_Logout; the failure, if any.
    std::optional<Error> logout();
    // After a successful C_Login: the session logs out when it ends. The login
    // belongs to the token, not the session, so closing this session alone
    // would leave the user logged in while another session (a certificate
    // read beside it) stays open, and the next C_Login would be refused.
    void logged_in() noexcept { logged_in_ = true; }

private:
    ContextHandle context_;
    Ulong handle_;
    bool logged_in_ = false;
};

// The library file loaded and initialised. Shared: every holder keeps it
// alive; the last one to let go finalises and unloads it.
class Pkcs11Context {
public:
    struct Loaded;
    explicit Pkcs11Context(std::shared_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}

    // The path the library was loaded from.
    const std::string& path() const;
    // The standard function list (CK_FUNCTION_LIST*).
    const void* functions() const;

private:
    std::shared_ptr<Loaded> loaded_;
};

// The shared context of the library at `path` (loaded and initialised when no
// one holds it yet). `path` is used as given: callers pass a canonical path.
Outcome<ContextHandle> initialize(const std::string& path);

// C_Finalize then C_Initialize on the library of `context`, in place, so it
// sees its slots and tokens as a fresh load would; done only when exactly
// `holders` handles hold the library (the caller's own), since every session
// of the library ends: false when others hold it. Nobody gets a new handle
// meanwhile. A failed C_Initialize leaves the library uninitialised (its
// calls then fail with CKR_CRYPTOKI_NOT_INITIALIZED): InitializeException.
Outcome<bool> reinitialize(const ContextHandle& context, std::size_t holders);

// How many contexts are loaded right now (for tests).
std::size_t loaded_libraries();

// The slots with a token and their descriptions (trimmed), in list order.
struct ListedSlot {
    SlotId slot = 0;
    std::string description;
};
Outcome<std::vector<ListedSlot>> list_slots(const ContextHandle& context);
// The last listed slot whose description is `name`: InitializeException when none is.
Outcome<SlotId> find_slot(const std::vector<ListedSlot>& listed, std::string_view name);
// list_slots, then find_slot.
Outcome<SlotId> match_slot(const ContextHandle& context, std::string_view name);
Outcome<PKCS11TokenInfo> get_token_info(const ContextHandle& context, SlotId slot);
Outcome<std::vector<VrkCertificateInfo>> get_certificates(const ContextHandle& context, SlotId slot);
Outcome<VrkCertificateInfo> get_certificate(const ContextHandle& context, SlotId slot, std::string_view id);
Outcome<Pkcs11Session> login(const ContextHandle& context, SlotId slot, std::string_view pin);
Outcome<std::string> sign(const ContextHandle& context, SlotId slot, std::string_view pin, std::string_view id,
                          std::string_view algorithm, std::string_view data);
Outcome<bool> verify(const ContextHandle& context, SlotId slot, std::string_view pin, std::string_view id,
                     std::string_view algorithm, std::string_view data, std::string_view signature);
Outcome<MechanismType> mechanism_for(std::string_view name);

// The name of a mechanism type the token information reports, or none.
std::optional<std::string_view> mechanism_name(MechanismType type);

}  // namespace vrk::reader_lib
