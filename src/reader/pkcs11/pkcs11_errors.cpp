// The errors of the PKCS#11 reader: their texts and names, how a return
// value is judged (a PIN refusal, a failing library) and the CKR_ names.
#include "reader/pkcs11/pkcs11_impl.hpp"

#include <p11-kit/pkcs11.h>

#include <cstdio>

#include "core/log.hpp"

namespace vrk::reader_lib {

namespace {

struct RvRow {
    CK_RV rv;
    std::string_view name;
};
// rv_name searches this table from the top. A code without a row still gets a text, in
// hexadecimal, so rows can be added or left out without breaking a caller.
constexpr RvRow kRvNames[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
};

}  // namespace

// Leaves `reader` empty, which marks a plain library failure: text() then shows only the detail,
// such as "C_Login: CKR_PIN_INCORRECT". The number is kept beside the text so that the judging
// methods below need not parse it.
Error Error::failure(std::string function, Ulong rv) { return {std::nullopt, function + ": " + rv_name(rv), rv}; }

// The four texts that end in ": " belong to the errors has_payload accepts, and text() appends the
// detail straight after them. Change the two together, or a text ends in a bare colon or runs into
// its detail.
std::string_view error_text(Pkcs11ReaderError e) {
    switch (e) {
        case Pkcs11ReaderError::InitializeException: return "PKCS11 Initialization exception";
        case Pkcs11ReaderError::GetSlotListException: return "PKCS11 Get SlotList exception";
        case Pkcs11ReaderError::GetSlotInfoException: return "PKCS11 Get SlotInfo exception";
        case Pkcs11ReaderError::OpenSessionInfoException: return "PKCS11 open Session exception";
        case Pkcs11ReaderError::CertificateNotFoundException: return "PKCS11 Certificate not found";
        case Pkcs11ReaderError::CertificateIdException: return "PKCS11 error while parsing certificate Id";
        case Pkcs11ReaderError::AlgorithmNotFoundException: return "PKCS11 Algorithm not found";
        case Pkcs11ReaderError::SignatureException: return "PKCS11 Signature failed: ";
        case Pkcs11ReaderError::VerificationException: return "PKCS11 Verification failed: ";
        case Pkcs11ReaderError::CertificateException: return "PKCS11 failed to get Certificates: ";
        case Pkcs11ReaderError::LoginFailedException: return "PKCS11 Login failed: ";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator lacks its case.
    return "";
}

std::string_view error_name(Pkcs11ReaderError e) {
    switch (e) {
        case Pkcs11ReaderError::InitializeException: return "InitializeException";
        case Pkcs11ReaderError::GetSlotListException: return "GetSlotListException";
        case Pkcs11ReaderError::GetSlotInfoException: return "GetSlotInfoException";
        case Pkcs11ReaderError::OpenSessionInfoException: return "OpenSessionInfoException";
        case Pkcs11ReaderError::CertificateNotFoundException: return "CertificateNotFoundException";
        case Pkcs11ReaderError::CertificateIdException: return "CertificateIdException";
        case Pkcs11ReaderError::AlgorithmNotFoundException: return "AlgorithmNotFoundException";
        case Pkcs11ReaderError::SignatureException: return "SignatureException";
        case Pkcs11ReaderError::VerificationException: return "VerificationException";
        case Pkcs11ReaderError::CertificateException: return "CertificateException";
        case Pkcs11ReaderError::LoginFailedException: return "LoginFailedException";
    }
    return "";
}

namespace {
// Decides for both text() and debug() whether the detail is shown. For the other errors it is left
// out of both.
bool has_payload(Pkcs11ReaderError e) {
    return e == Pkcs11ReaderError::SignatureException || e == Pkcs11ReaderError::VerificationException ||
           e == Pkcs11ReaderError::CertificateException || e == Pkcs11ReaderError::LoginFailedException;
}
}  // namespace

std::string Error::text() const {
    if (!reader) return detail;
    std::string out(error_text(*reader));
    if (has_payload(*reader)) out += detail;
    return out;
}

std::string Error::debug() const {
    if (!reader) return detail;
    std::string out(error_name(*reader));
    // The detail is quoted here but not in text(), so the end of the payload stays visible within
    // a log line.
    if (has_payload(*reader)) out += "(" + log::quoted(detail) + ")";
    return out;
}

// True only when a login failed and the library's answer concerned the PIN itself. The same code
// in an error that is not a LoginFailedException does not count, and neither does a failed login
// for another reason, such as CKR_TOKEN_NOT_PRESENT.
bool Error::is_pin_refusal() const {
    if (reader != Pkcs11ReaderError::LoginFailedException || !rv) return false;
    switch (*rv) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LOCKED:
        case CKR_PIN_EXPIRED:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE: return true;
        default: return false;
    }
}

// Looks at the return value alone, whatever operation failed. Codes that describe a refused
// request, such as CKR_PIN_INCORRECT or CKR_SIGNATURE_INVALID, fall to the default and leave the
// library counted as working.
bool Error::is_library_failure() const {
    if (!rv) return false;
    switch (*rv) {
        case CKR_CRYPTOKI_NOT_INITIALIZED:
        case CKR_GENERAL_ERROR:
        case CKR_DEVICE_ERROR:
        case CKR_DEVICE_MEMORY:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_FUNCTION_FAILED:
        case CKR_HOST_MEMORY: return true;
        default: return false;
    }
}

// Overlaps with is_library_failure without being part of it: CKR_DEVICE_REMOVED,
// CKR_TOKEN_NOT_PRESENT and CKR_GENERAL_ERROR satisfy both, while CKR_SLOT_ID_INVALID and
// CKR_TOKEN_NOT_RECOGNIZED count only here. Callers should not take one answer for the other.
bool Error::is_token_gone() const {
    if (!rv) return false;
    switch (*rv) {
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_SLOT_ID_INVALID:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_RECOGNIZED:
        case CKR_GENERAL_ERROR: return true;
        default: return false;
    }
}

std::string rv_name(Ulong rv) {
    for (const auto& row : kRvNames)
        if (row.rv == rv) return std::string(row.name);
    // The longest text is "CKR_0x" with 16 hexadecimal digits and the closing NUL, 23 bytes in
    // all. CKR_DEVICE_MEMORY, which has no row, comes out as "CKR_0x31".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "CKR_0x%lX", rv);
    return buffer;
}

}  // namespace vrk::reader_lib
