// VRKError: the one error type of every handler and shared operation. A variant
// carries no data; its HTTP status, code and description come from one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "http/message.hpp"

namespace vrk {

enum class VRKError : std::uint8_t {
    VRKGenericError,
    DebugModeOnly,
    JsonError,
    FileExchangeException,
    FileNotFoundException,
    FileCreationException,
    FileDeletionException,
    EntityException,
    TypeException,
    ReadAccessException,
    WriteAccessException,
    SandboxConnectionError,
    EnvironmentError,
    DependingMiddlewareNotFound,
    NoPKCS11PathKnown,
    Timeout,
    ReaderError,
    DialogError,
    ClipboardError,
    DialogNotImplemented,
    NotificationException,
    PinEntryTimedOut,
    PinEntryCancelled,
    NotSupported,
    PaceLayerException,
    ModuleNotImplemented,
    ParameterError,
    ConfigurationError,
    InvalidVRKStateError,
    ForbiddenError,
    ConsentError,
    AgentNotFound,
    InvalidDigestError,
    DsCommunicationError,
    DsLogsCommunicationNotAllowed,
    InitialisationError,
    ProxyCommunicationError,
    KeystoreMissingError,
    DeviceCertNotFoundError,
    CertificateNotFoundError,
    DsJweError,
    UnauthorisedError,
    JwtParsingError,
    JwksError,
    JsonParsingError,
    DecryptionError,
    EncryptionError,
    DecodingError,
    EncodingError,
    InvalidInput,
    InvalidAlgorithm,
    ReaderNotFound,
    CardCommunicationError,
    InvalidPin4RetriesRemaining,
    InvalidPin3RetriesRemaining,
    InvalidPin2RetriesRemaining,
    InvalidPin1RetriesRemaining,
    PinBlockedError,
    InvalidPinError,
    PinChangeNeeded,
    PinTimeout,
    PinCancelled,
    CardNotPresent,
    ParamRestException,
    TransactionPinException,
    TransactionPinBlockedException,
    TransactionInvalidPinException,
    TransactionNotSupportedException,
    ApplicationLockedException,
    TransactionPinCancelledException,
    TransactionPinTimeoutException,
    TransactionException,
    TransactionPukException,
    TransactionPukBlockedException,
    TransactionInvalidPukException,
    TransactionSignAuthenticateErrorException,
    CardProtocolException,
    ApduException,
    MatrixPrinterException,
    NotificationErrorException,
    CertificateNotFoundException,
    ReaderCancelledException,
    ReaderNotAvailableException,
    ReaderException,
    ReaderTimeoutException,
    ReaderProviderException,
    PKCS11Exception,
    PKCS11InitException,
    PKCS11ReaderException,
    WacomListDeviceException,
    WacomSysInfoException,
    WacomSignException,
};

inline constexpr std::size_t kVRKErrorCount = 92;

struct VRKErrorInfo {
    std::string_view name;                        // the name form, e.g. "ReaderNotFound"
    unsigned status;                              // HTTP status
    std::int32_t code;                            // "code" of the error body
    std::optional<std::string_view> description;  // "description"; absent for four variants
    std::optional<std::string_view> event;        // text of the ERROR event; absent: none logged
};

const VRKErrorInfo& info(VRKError e);

inline std::string_view name(VRKError e) { return info(e).name; }
// The message form, the same for every variant.
inline constexpr std::string_view kVRKErrorMessage = "VRK Error";
unsigned status_code(VRKError e);

// The compact JSON error body: {"success":false,"code":...,"description":...}.
std::string error_body(VRKError e);

// The complete answer for a variant (status, content type, body); logs it.
http::Response error_response(VRKError e);

// A value or an error: a VRKError unless said otherwise.
template <class T, class E = VRKError>
class Result;

}  // namespace vrk
