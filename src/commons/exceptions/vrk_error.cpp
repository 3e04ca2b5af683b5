/*
 * Turns an error variant into what the client and the log get to see. A constant table holds one
 * row per variant, and info() finds the row by using the variant's number as index; the other
 * functions all go through it. error_response is the full path: it opens a log span, logs the
 * row's event text if there is one, and builds an HTTP answer whose body comes from error_body.
 * The table is never modified, so calls share no changing state.
 */
#include "commons/exceptions/vrk_error.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "commons/product.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"

namespace vrk {

namespace {

// Given to both the span and the event in error_response, so the two appear under one target. It
// is plain text: renaming a namespace or moving the code does not change it.
constexpr std::string_view kTarget = "vrk_api::commons::exceptions::ex_common";

// "Not implemented yet in the <product name>", joined at compile time so the
// table below stays a constant.
constexpr auto kNotImplementedText = [] {
    // The trailing space belongs to the text, since the product name is appended directly after
    // it. It makes the head 27 characters long.
    constexpr std::string_view head = "Not implemented yet in the ";
    // Sized for exactly the two parts, with no room for a terminating zero. That is why the
    // ModuleNotImplemented row builds its string_view from data and size; from the pointer alone,
    // it would read past the end.
    std::array<char, head.size() + commons::kProductName.size()> text{};
    std::copy(head.begin(), head.end(), text.begin());
    // Starts at offset 27, right behind the head, and fills the rest of the array. Both sizes come
    // from the string views, so a longer or shorter product name needs no change here.
    std::copy(commons::kProductName.begin(), commons::kProductName.end(), text.begin() + head.size());
    return text;
}();

// One row per variant, in declaration order.
const std::array<VRKErrorInfo, kVRKErrorCount> kTable = {{
    {"VRKGenericError", 503, 1234, std::nullopt, "VRK Generic Error"},
    {"DebugModeOnly", 404, 701121, "Only available in DEBUG mode, run the VRK-API with -d CLI param", "Only available in DEBUG mode, run the VRK-API with -d CLI param"},
    {"JsonError", 400, 106997, "Invalid JSON Body", "Invalid JSON Body"},
    {"FileExchangeException", 400, 505126, "Exception with file exchange", "Exception with file exchange"},
    {"FileNotFoundException", 400, 513127, "File not found", "File not found"},
    {"FileCreationException", 400, 513128, "File could not be created (probably a marker file", "File could not be created (probably a marker file"},
    {"FileDeletionException", 400, 513129, "File could not be delete (probably a marker file", "File could not be delete (probably a marker file"},
    {"EntityException", 400, 513125, "Entity error", "Entity error"},
    {"TypeException", 400, 513124, "Type error", "Type error"},
    {"ReadAccessException", 400, 504128, "Unauthorized read access", "Unauthorized read access"},
    {"WriteAccessException", 400, 504129, "Unauthorized write access", "Unauthorized write access"},
    {"SandboxConnectionError", 503, 111, std::nullopt, "Can not connect to the sandbox"},
    {"EnvironmentError", 417, 112, std::nullopt, std::nullopt},
    {"DependingMiddlewareNotFound", 503, 901099, "Depending middleware not found", "Depending middleware not found"},
    {"NoPKCS11PathKnown", 500, 920012, "PKCS11 path unknown and can not be loaded", "PKCS11 path unknown and can not be loaded"},
    {"Timeout", 504, 113, std::nullopt, std::nullopt},
    {"ReaderError", 417, 111, "Reader error, are you sure the reader is connected and/or card is inserted?", std::nullopt},
    {"DialogError", 500, 506007, "Service not supported on system", std::nullopt},
    {"ClipboardError", 500, 109, "Issue using clipboard on device system", std::nullopt},
    {"DialogNotImplemented", 501, 112233, "Dialog not implemented", "Dialog not implemented"},
    {"NotificationException", 400, 503140, "Notification Error", "Notification Error"},
    {"PinEntryTimedOut", 400, 2015050, "Pin Entry timed out", "Pin Entry timed out"},
    {"PinEntryCancelled", 400, 201051, "Pin Entry Cancelled", "Pin Entry Cancelled"},
    {"NotSupported", 501, 211004, "Implementation not supported for the target resource", "Implementation not supported for the target resource"},
    {"PaceLayerException", 400, 113045, "Additional headers are needed for PACE (X-Pace-Pin, X-Pace-Can)", "Additional headers are needed for PACE (X-Pace-Pin, X-Pace-Can)"},
    {"ModuleNotImplemented", 500, 113003, "IO not implemented in given environment", std::string_view(kNotImplementedText.data(), kNotImplementedText.size())},
    {"ParameterError", 500, 113029, "Parameter Error", "Parameter Error"},
    {"ConfigurationError", 400, 505126, "Configuration error", "Configuration error"},
    {"InvalidVRKStateError", 500, 113031, "VRK is in Invalid State", "VRK is in Invalid State"},
    {"ForbiddenError", 500, 113025, "Action Forbidden", "Action Forbidden"},
    {"ConsentError", 500, 114501, "Consent Error - user needs to perform a new Consent", "Consent Error - user needs to perform a new Consent"},
    {"AgentNotFound", 500, 113140, "Agent not found - please restart the halvane", "Agent not found - please restart the halvane"},
    {"InvalidDigestError", 500, 113140, "Invalid Digest Error", "Invalid Digest Error"},
    {"DsCommunicationError", 500, 113140, "Cannot connect to the Distribution Server", "Cannot connect to the Distribution Server"},
    {"DsLogsCommunicationNotAllowed", 405, 113140, "Distribution service logging service is unavailable", "Distribution service logging service is unavailable"},
    {"InitialisationError", 500, 113140, "Initialisation Error", "Initialisation Error"},
    {"ProxyCommunicationError", 500, 113140, "Proxy Communication Error", "Proxy Communication Error"},
    {"KeystoreMissingError", 500, 113140, "Device Keystore is missing", "Device Keystore is missing"},
    {"DeviceCertNotFoundError", 500, 113140, "Device Certificate not found", "Device Certificate not found"},
    {"CertificateNotFoundError", 400, 113140, "Certificate not found", "Certificate not found"},
    {"DsJweError", 500, 113140, "DS Security communication Error", "DS Security communication Error"},
    {"UnauthorisedError", 500, 113140, "Unauthorized", "Unauthorized"},
    {"JwtParsingError", 500, 113140, "JWT parsing Error", "JWT parsing Error"},
    {"JwksError", 500, 113140, "JWKS retrieval Error", "JWKS retrieval Error"},
    {"JsonParsingError", 500, 113140, "JSON Parsing Error", "JSON Parsing Error"},
    {"DecryptionError", 500, 113140, "Error during decryption", "Error during decryption"},
    {"EncryptionError", 500, 113140, "Error during encryption", "Error during encryption"},
    {"DecodingError", 400, 113140, "Error during decoding", "Error during decoding"},
    {"EncodingError", 400, 113140, "Error during encoding", "Error during encoding"},
    {"InvalidInput", 400, 106997, "Invalid Input", "Invalid Input"},
    {"InvalidAlgorithm", 400, 106998, "Invalid algorithm input", "Invalid algorithm input"},
    {"ReaderNotFound", 404, 701121, "Reader not found", "Reader not found"},
    {"CardCommunicationError", 500, 113140, "Card Communication Error", "Card Communication Error"},
    {"InvalidPin4RetriesRemaining", 400, 208074, "Invalid PIN - 4 retries remain", "Invalid PIN - 4 retries remain"},
    {"InvalidPin3RetriesRemaining", 400, 208073, "Invalid PIN - 3 retries remain", "Invalid PIN - 3 retries remain"},
    {"InvalidPin2RetriesRemaining", 400, 208072, "Invalid PIN - 2 retries remain", "Invalid PIN - 2 retries remain"},
    {"InvalidPin1RetriesRemaining", 400, 208071, "Invalid PIN - 1 retries remain", "Invalid PIN - 1 retries remain"},
    {"PinBlockedError", 400, 206046, "PIN blocked", "PIN blocked"},
    {"InvalidPinError", 400, 206047, "Invalid PIN", "Invalid PIN"},
    {"PinChangeNeeded", 400, 206047, "PIN must be changed first (provisioning pin)", "PIN must be changed first (provisioning pin)"},
    {"PinTimeout", 400, 201050, "Timeout using PIN", "Timeout using PIN"},
    {"PinCancelled", 400, 201051, "Pin cancelled", "Pin cancelled"},
    {"CardNotPresent", 424, 602010, "No Card on the Reader", "No Card on the Reader"},
    {"ParamRestException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionPinException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionPinBlockedException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionInvalidPinException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionNotSupportedException", 400, 701121, "Reader not found", "Reader not found"},
    {"ApplicationLockedException", 500, 701121, "Reader not found", "Reader not found"},
    {"TransactionPinCancelledException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionPinTimeoutException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionException", 500, 701121, "Reader not found", "Reader not found"},
    {"TransactionPukException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionPukBlockedException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionInvalidPukException", 400, 701121, "Reader not found", "Reader not found"},
    {"TransactionSignAuthenticateErrorException", 500, 701121, "Reader not found", "Reader not found"},
    {"CardProtocolException", 500, 701121, "Reader not found", "Reader not found"},
    {"ApduException", 400, 701121, "Reader not found", "Reader not found"},
    {"MatrixPrinterException", 504, 701121, "Reader not found", "Reader not found"},
    {"NotificationErrorException", 500, 701121, "Reader not found", "Reader not found"},
    {"CertificateNotFoundException", 400, 701121, "Reader not found", "Reader not found"},
    {"ReaderCancelledException", 400, 701121, "Reader not found", "Reader not found"},
    {"ReaderNotAvailableException", 400, 701121, "Reader not found", "Reader not found"},
    {"ReaderException", 500, 701121, "Reader not found", "Reader not found"},
    {"ReaderTimeoutException", 504, 701121, "Reader not found", "Reader not found"},
    {"ReaderProviderException", 500, 701121, "Reader not found", "Reader not found"},
    {"PKCS11Exception", 500, 800100, "PKCS11 General Exception", "PKCS11 General Exception"},
    {"PKCS11InitException", 500, 701020, "PKCS11 Initialization Exception", "PKCS11 Initialization Exception"},
    {"PKCS11ReaderException", 404, 701010, "PKCS11 Reader Exception", "PKCS11 Reader Exception"},
    {"WacomListDeviceException", 404, 701010, "Can not connect to the Wacom device", "Wacom Reader Exception"},
    {"WacomSysInfoException", 404, 701010, "Can not connect to the Wacom device (check if driver has been installed)", "Wacom Reader Exception"},
    {"WacomSignException", 417, 701010, "Can not proceed the sign operation, although all parameters are provided", "Wacom Reader Exception"},
}};

}  // namespace

// Rows are found by position, not by name: JsonError is number 2 and so gets the third row, 400
// and 106997. Enum and table must therefore change together, along with kVRKErrorCount. Two
// swapped rows still compile and give each variant the other's answer; a missing row compiles too
// and leaves the last one with an empty name and status 0. The argument must be a declared
// variant, as the index is not checked. The reference points into the table and stays valid while
// the program runs.
const VRKErrorInfo& info(VRKError e) { return kTable[static_cast<std::size_t>(e)]; }

// The status cannot be worked out from the code: SandboxConnectionError and ReaderError both have
// code 111 but answer 503 and 417. Nor do the two together identify a variant, as JsonError and
// InvalidInput share 400 and 106997.
unsigned status_code(VRKError e) { return info(e).status; }

// Builds only the text and logs nothing, so it can be called without leaving an error event. For
// ReaderNotFound the result is {"success":false,"code":701121,"description":"Reader not found"}.
// The variant's name and HTTP status are not part of it.
std::string error_body(VRKError e) {
    const auto& row = info(e);
    json::Writer w;
    // The lambda uses the writer and the row by reference; both outlive the call. The order of the
    // member calls inside sets the order of the members in the body.
    w.object([&] {
        w.member("success", false);
        w.member("code", row.code);
        // Leaves the member out instead of writing null or an empty string, so Timeout gives
        // {"success":false,"code":113}. The test also guards the dereference, which is undefined
        // on an empty optional.
        if (row.description) w.member("description", *row.description);
    });
    // Moving the writer lets take() hand over the finished text; the writer must not be used after
    // this.
    return std::move(w).take();
}

// For ReaderNotFound this logs "Response status 404 with error: Reader not found" and returns
// status 404 with the JSON body. Each call logs again, so call it once per answer, where the
// answer is really sent; status_code, name and error_body serve callers that only want to look at
// a variant.
http::Response error_response(VRKError e) {
    const auto& row = info(e);
    // The span needs a name: an unnamed temporary would end with this statement, before the event
    // is logged and the body is built. It carries the variant's name, which tells apart variants
    // whose event texts are the same.
    log::Span span(kTarget, "error_response", log::Level::Info, {{"self", std::string(row.name)}});
    // Event and description are independent. SandboxConnectionError logs an event but sends no
    // description, ReaderError sends a description but logs no event, and EnvironmentError and
    // Timeout have neither. A variant without an event still opens the span above.
    if (row.event) {
        // Logs the event text, not the description sent to the client. They can differ:
        // WacomSignException logs "Wacom Reader Exception" while the client gets the longer
        // sentence.
        log::event(kTarget, log::Level::Error,
                   "Response status " + std::to_string(row.status) + " with error: " + std::string(*row.event));
    }
    http::Response r;
    r.status = row.status;
    r.headers.set("content-type", "application/json");
    // Looks up the row again from the same variant, so the code in the body always belongs to the
    // status set above.
    r.body = error_body(e);
    return r;
}

}  // namespace vrk
