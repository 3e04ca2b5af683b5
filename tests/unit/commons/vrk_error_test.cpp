/*
 * Pins down the outward face of the error variants: name, HTTP status, JSON body and the text that
 * goes to the log. A table holds the expected values, and one test walks it, asking the lookup
 * functions and the finished response about each variant in turn. Another test captures the log
 * while a few errors are answered and checks the form of a line, as well as the silence of
 * variants that have no event. The expected values are written out by hand rather than taken from
 * the code under test, so a change on either side shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commons/exceptions/vrk_error.hpp"
#include "support/log_capture.hpp"

namespace vrk {
namespace {

// One expected answer, filled in by position, so the order of the fields must match the order of
// values in the table. A new variant needs a row of its own once it is counted in kVRKErrorCount,
// since the table test compares that count with the number of different variants it has met.
// Status, body and event are independent of each other: ReaderNotFound and ParamRestException
// share body and event, yet one answers 404 and the other 400.
struct Row {
    // Serves both as the input to the functions under test and as the key for the completeness
    // check. The numeric code in the body could not take that role, because several variants share
    // one: 106997 belongs to JsonError and to InvalidInput, and 206047 to InvalidPinError and to
    // PinChangeNeeded.
    VRKError error;
    // The spelling must equal the enumerator's, because name() is compared with it. It also labels
    // a failing row, and the log shows the same spelling in the self= part of a line, which is
    // what tells apart variants whose status and event text are the same.
    const char* name;
    // The status is not part of the JSON, so it has to be checked apart from the body. It cannot
    // be worked out from the code there either: code 701010 goes with 404 for
    // PKCS11ReaderException and with 417 for WacomSignException.
    unsigned status;
    // Compared as a whole string, so the order of members, the spacing and the punctuation of a
    // description all count. Where a variant has no description the member is left out rather than
    // written as null or empty, as in {"success":false,"code":113} for Timeout. The literals use
    // the delimiter j because some descriptions end in a closing parenthesis right before a quote,
    // as in "(X-Pace-Pin, X-Pace-Can)", and that pair would end a plain raw string too early.
    const char* body;
    // Often the same as the description, but kept apart because the two can differ.
    // ModuleNotImplemented tells the client "IO not implemented in given environment" and logs
    // "Not implemented yet in the Halvane"; SandboxConnectionError has an event but no
    // description; ReaderError has a description but no event. Copying one text over the other
    // would therefore break rows.
    const char* event;  // empty: no event is logged
};

// Every variant with its status, exact body bytes and event text.
const Row kRows[] = {
    {VRKError::VRKGenericError, "VRKGenericError", 503, R"j({"success":false,"code":1234})j", "VRK Generic Error"},
    {VRKError::DebugModeOnly, "DebugModeOnly", 404, R"j({"success":false,"code":701121,"description":"Only available in DEBUG mode, run the VRK-API with -d CLI param"})j", "Only available in DEBUG mode, run the VRK-API with -d CLI param"},
    {VRKError::JsonError, "JsonError", 400, R"j({"success":false,"code":106997,"description":"Invalid JSON Body"})j", "Invalid JSON Body"},
    {VRKError::FileExchangeException, "FileExchangeException", 400, R"j({"success":false,"code":505126,"description":"Exception with file exchange"})j", "Exception with file exchange"},
    {VRKError::FileNotFoundException, "FileNotFoundException", 400, R"j({"success":false,"code":513127,"description":"File not found"})j", "File not found"},
    {VRKError::FileCreationException, "FileCreationException", 400, R"j({"success":false,"code":513128,"description":"File could not be created (probably a marker file"})j", "File could not be created (probably a marker file"},
    {VRKError::FileDeletionException, "FileDeletionException", 400, R"j({"success":false,"code":513129,"description":"File could not be delete (probably a marker file"})j", "File could not be delete (probably a marker file"},
    {VRKError::EntityException, "EntityException", 400, R"j({"success":false,"code":513125,"description":"Entity error"})j", "Entity error"},
    {VRKError::TypeException, "TypeException", 400, R"j({"success":false,"code":513124,"description":"Type error"})j", "Type error"},
    {VRKError::ReadAccessException, "ReadAccessException", 400, R"j({"success":false,"code":504128,"description":"Unauthorized read access"})j", "Unauthorized read access"},
    {VRKError::WriteAccessException, "WriteAccessException", 400, R"j({"success":false,"code":504129,"description":"Unauthorized write access"})j", "Unauthorized write access"},
    {VRKError::SandboxConnectionError, "SandboxConnectionError", 503, R"j({"success":false,"code":111})j", "Can not connect to the sandbox"},
    {VRKError::EnvironmentError, "EnvironmentError", 417, R"j({"success":false,"code":112})j", ""},
    {VRKError::DependingMiddlewareNotFound, "DependingMiddlewareNotFound", 503, R"j({"success":false,"code":901099,"description":"Depending middleware not found"})j", "Depending middleware not found"},
    {VRKError::NoPKCS11PathKnown, "NoPKCS11PathKnown", 500, R"j({"success":false,"code":920012,"description":"PKCS11 path unknown and can not be loaded"})j", "PKCS11 path unknown and can not be loaded"},
    {VRKError::Timeout, "Timeout", 504, R"j({"success":false,"code":113})j", ""},
    {VRKError::ReaderError, "ReaderError", 417, R"j({"success":false,"code":111,"description":"Reader error, are you sure the reader is connected and/or card is inserted?"})j", ""},
    {VRKError::DialogError, "DialogError", 500, R"j({"success":false,"code":506007,"description":"Service not supported on system"})j", ""},
    {VRKError::ClipboardError, "ClipboardError", 500, R"j({"success":false,"code":109,"description":"Issue using clipboard on device system"})j", ""},
    {VRKError::DialogNotImplemented, "DialogNotImplemented", 501, R"j({"success":false,"code":112233,"description":"Dialog not implemented"})j", "Dialog not implemented"},
    {VRKError::NotificationException, "NotificationException", 400, R"j({"success":false,"code":503140,"description":"Notification Error"})j", "Notification Error"},
    {VRKError::PinEntryTimedOut, "PinEntryTimedOut", 400, R"j({"success":false,"code":2015050,"description":"Pin Entry timed out"})j", "Pin Entry timed out"},
    {VRKError::PinEntryCancelled, "PinEntryCancelled", 400, R"j({"success":false,"code":201051,"description":"Pin Entry Cancelled"})j", "Pin Entry Cancelled"},
    {VRKError::NotSupported, "NotSupported", 501, R"j({"success":false,"code":211004,"description":"Implementation not supported for the target resource"})j", "Implementation not supported for the target resource"},
    {VRKError::PaceLayerException, "PaceLayerException", 400, R"j({"success":false,"code":113045,"description":"Additional headers are needed for PACE (X-Pace-Pin, X-Pace-Can)"})j", "Additional headers are needed for PACE (X-Pace-Pin, X-Pace-Can)"},
    {VRKError::ModuleNotImplemented, "ModuleNotImplemented", 500, R"j({"success":false,"code":113003,"description":"IO not implemented in given environment"})j", "Not implemented yet in the Halvane"},
    {VRKError::ParameterError, "ParameterError", 500, R"j({"success":false,"code":113029,"description":"Parameter Error"})j", "Parameter Error"},
    {VRKError::ConfigurationError, "ConfigurationError", 400, R"j({"success":false,"code":505126,"description":"Configuration error"})j", "Configuration error"},
    {VRKError::InvalidVRKStateError, "InvalidVRKStateError", 500, R"j({"success":false,"code":113031,"description":"VRK is in Invalid State"})j", "VRK is in Invalid State"},
    {VRKError::ForbiddenError, "ForbiddenError", 500, R"j({"success":false,"code":113025,"description":"Action Forbidden"})j", "Action Forbidden"},
    {VRKError::ConsentError, "ConsentError", 500, R"j({"success":false,"code":114501,"description":"Consent Error - user needs to perform a new Consent"})j", "Consent Error - user needs to perform a new Consent"},
    {VRKError::AgentNotFound, "AgentNotFound", 500, R"j({"success":false,"code":113140,"description":"Agent not found - please restart the halvane"})j", "Agent not found - please restart the halvane"},
    {VRKError::InvalidDigestError, "InvalidDigestError", 500, R"j({"success":false,"code":113140,"description":"Invalid Digest Error"})j", "Invalid Digest Error"},
    {VRKError::DsCommunicationError, "DsCommunicationError", 500, R"j({"success":false,"code":113140,"description":"Cannot connect to the Distribution Server"})j", "Cannot connect to the Distribution Server"},
    {VRKError::DsLogsCommunicationNotAllowed, "DsLogsCommunicationNotAllowed", 405, R"j({"success":false,"code":113140,"description":"Distribution service logging service is unavailable"})j", "Distribution service logging service is unavailable"},
    {VRKError::InitialisationError, "InitialisationError", 500, R"j({"success":false,"code":113140,"description":"Initialisation Error"})j", "Initialisation Error"},
    {VRKError::ProxyCommunicationError, "ProxyCommunicationError", 500, R"j({"success":false,"code":113140,"description":"Proxy Communication Error"})j", "Proxy Communication Error"},
    {VRKError::KeystoreMissingError, "KeystoreMissingError", 500, R"j({"success":false,"code":113140,"description":"Device Keystore is missing"})j", "Device Keystore is missing"},
    {VRKError::DeviceCertNotFoundError, "DeviceCertNotFoundError", 500, R"j({"success":false,"code":113140,"description":"Device Certificate not found"})j", "Device Certificate not found"},
    {VRKError::CertificateNotFoundError, "CertificateNotFoundError", 400, R"j({"success":false,"code":113140,"description":"Certificate not found"})j", "Certificate not found"},
    {VRKError::DsJweError, "DsJweError", 500, R"j({"success":false,"code":113140,"description":"DS Security communication Error"})j", "DS Security communication Error"},
    {VRKError::UnauthorisedError, "UnauthorisedError", 500, R"j({"success":false,"code":113140,"description":"Unauthorized"})j", "Unauthorized"},
    {VRKError::JwtParsingError, "JwtParsingError", 500, R"j({"success":false,"code":113140,"description":"JWT parsing Error"})j", "JWT parsing Error"},
    {VRKError::JwksError, "JwksError", 500, R"j({"success":false,"code":113140,"description":"JWKS retrieval Error"})j", "JWKS retrieval Error"},
    {VRKError::JsonParsingError, "JsonParsingError", 500, R"j({"success":false,"code":113140,"description":"JSON Parsing Error"})j", "JSON Parsing Error"},
    {VRKError::DecryptionError, "DecryptionError", 500, R"j({"success":false,"code":113140,"description":"Error during decryption"})j", "Error during decryption"},
    {VRKError::EncryptionError, "EncryptionError", 500, R"j({"success":false,"code":113140,"description":"Error during encryption"})j", "Error during encryption"},
    {VRKError::DecodingError, "DecodingError", 400, R"j({"success":false,"code":113140,"description":"Error during decoding"})j", "Error during decoding"},
    {VRKError::EncodingError, "EncodingError", 400, R"j({"success":false,"code":113140,"description":"Error during encoding"})j", "Error during encoding"},
    {VRKError::InvalidInput, "InvalidInput", 400, R"j({"success":false,"code":106997,"description":"Invalid Input"})j", "Invalid Input"},
    {VRKError::InvalidAlgorithm, "InvalidAlgorithm", 400, R"j({"success":false,"code":106998,"description":"Invalid algorithm input"})j", "Invalid algorithm input"},
    {VRKError::ReaderNotFound, "ReaderNotFound", 404, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::CardCommunicationError, "CardCommunicationError", 500, R"j({"success":false,"code":113140,"description":"Card Communication Error"})j", "Card Communication Error"},
    {VRKError::InvalidPin4RetriesRemaining, "InvalidPin4RetriesRemaining", 400, R"j({"success":false,"code":208074,"description":"Invalid PIN - 4 retries remain"})j", "Invalid PIN - 4 retries remain"},
    {VRKError::InvalidPin3RetriesRemaining, "InvalidPin3RetriesRemaining", 400, R"j({"success":false,"code":208073,"description":"Invalid PIN - 3 retries remain"})j", "Invalid PIN - 3 retries remain"},
    {VRKError::InvalidPin2RetriesRemaining, "InvalidPin2RetriesRemaining", 400, R"j({"success":false,"code":208072,"description":"Invalid PIN - 2 retries remain"})j", "Invalid PIN - 2 retries remain"},
    {VRKError::InvalidPin1RetriesRemaining, "InvalidPin1RetriesRemaining", 400, R"j({"success":false,"code":208071,"description":"Invalid PIN - 1 retries remain"})j", "Invalid PIN - 1 retries remain"},
    {VRKError::PinBlockedError, "PinBlockedError", 400, R"j({"success":false,"code":206046,"description":"PIN blocked"})j", "PIN blocked"},
    {VRKError::InvalidPinError, "InvalidPinError", 400, R"j({"success":false,"code":206047,"description":"Invalid PIN"})j", "Invalid PIN"},
    {VRKError::PinChangeNeeded, "PinChangeNeeded", 400, R"j({"success":false,"code":206047,"description":"PIN must be changed first (provisioning pin)"})j", "PIN must be changed first (provisioning pin)"},
    {VRKError::PinTimeout, "PinTimeout", 400, R"j({"success":false,"code":201050,"description":"Timeout using PIN"})j", "Timeout using PIN"},
    {VRKError::PinCancelled, "PinCancelled", 400, R"j({"success":false,"code":201051,"description":"Pin cancelled"})j", "Pin cancelled"},
    {VRKError::CardNotPresent, "CardNotPresent", 424, R"j({"success":false,"code":602010,"description":"No Card on the Reader"})j", "No Card on the Reader"},
    {VRKError::ParamRestException, "ParamRestException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPinException, "TransactionPinException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPinBlockedException, "TransactionPinBlockedException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionInvalidPinException, "TransactionInvalidPinException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionNotSupportedException, "TransactionNotSupportedException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ApplicationLockedException, "ApplicationLockedException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPinCancelledException, "TransactionPinCancelledException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPinTimeoutException, "TransactionPinTimeoutException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionException, "TransactionException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPukException, "TransactionPukException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionPukBlockedException, "TransactionPukBlockedException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionInvalidPukException, "TransactionInvalidPukException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::TransactionSignAuthenticateErrorException, "TransactionSignAuthenticateErrorException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::CardProtocolException, "CardProtocolException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ApduException, "ApduException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::MatrixPrinterException, "MatrixPrinterException", 504, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::NotificationErrorException, "NotificationErrorException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::CertificateNotFoundException, "CertificateNotFoundException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ReaderCancelledException, "ReaderCancelledException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ReaderNotAvailableException, "ReaderNotAvailableException", 400, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ReaderException, "ReaderException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ReaderTimeoutException, "ReaderTimeoutException", 504, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::ReaderProviderException, "ReaderProviderException", 500, R"j({"success":false,"code":701121,"description":"Reader not found"})j", "Reader not found"},
    {VRKError::PKCS11Exception, "PKCS11Exception", 500, R"j({"success":false,"code":800100,"description":"PKCS11 General Exception"})j", "PKCS11 General Exception"},
    {VRKError::PKCS11InitException, "PKCS11InitException", 500, R"j({"success":false,"code":701020,"description":"PKCS11 Initialization Exception"})j", "PKCS11 Initialization Exception"},
    {VRKError::PKCS11ReaderException, "PKCS11ReaderException", 404, R"j({"success":false,"code":701010,"description":"PKCS11 Reader Exception"})j", "PKCS11 Reader Exception"},
    {VRKError::WacomListDeviceException, "WacomListDeviceException", 404, R"j({"success":false,"code":701010,"description":"Can not connect to the Wacom device"})j", "Wacom Reader Exception"},
    {VRKError::WacomSysInfoException, "WacomSysInfoException", 404, R"j({"success":false,"code":701010,"description":"Can not connect to the Wacom device (check if driver has been installed)"})j", "Wacom Reader Exception"},
    {VRKError::WacomSignException, "WacomSignException", 417, R"j({"success":false,"code":701010,"description":"Can not proceed the sign operation, although all parameters are provided"})j", "Wacom Reader Exception"},
};

// Runs through the whole table with non-fatal checks, so one wrong row does not hide the rows
// after it. Each row is tested twice over, first through the separate lookups and then through the
// response built from them, which also catches a response that strays from its own table entry.
TEST(VRKErrorTable, EveryVariantAnswersItsStatusAndExactBody) {
    // Holds each variant once, however often it turns up in the table. A row pasted twice in place
    // of another one thus leaves the set one short, while a plain count of rows would still look
    // right.
    std::set<VRKError> seen;
    for (const auto& row : kRows) {
        // Adds the variant's name to failures reported within this round of the loop. Without it a
        // mismatch such as 400 against 500 would not say which of the many rows with those
        // statuses it came from.
        SCOPED_TRACE(row.name);
        seen.insert(row.error);
        EXPECT_EQ(name(row.error), row.name);
        EXPECT_EQ(status_code(row.error), row.status);
        // Building the answer also writes the log event for variants that have one. That output is
        // not looked at here; the last test of the file captures it.
        const auto response = error_response(row.error);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
        // The type has to be set for short bodies without a description as well, which is why it
        // is checked for each row and not once.
        EXPECT_EQ(response.headers.first("Content-Type"), "application/json");
        const auto& event = info(row.error).event;
        // An absent event is turned into an empty text so that it can be compared with the empty
        // string in the table. This check alone cannot tell an absent event from one that is
        // present but empty; the log test covers the difference by asking for no line at all. The
        // string_view makes the comparison go by characters and not by pointer.
        EXPECT_EQ(event.value_or(""), std::string_view(row.event));
    }
    // Fails when a variant is counted but has no row, which keeps a new error from going untested.
    // The set is complete only after the loop, so the check has to stay behind it.
    EXPECT_EQ(seen.size(), kVRKErrorCount);
}

TEST(VRKErrorTable, MessageFormIsTheSameForEveryVariant) {
    // The message is one constant with no detail about the variant, so code that needs to know
    // which error it holds has to ask for the name or the table entry.
    EXPECT_EQ(kVRKErrorMessage, "VRK Error");
    EXPECT_EQ(name(VRKError::InvalidVRKStateError), "InvalidVRKStateError");
}

// Two of the four errors have an event and two do not, so the same capture shows both what a line
// looks like and that silent variants stay silent. The calls are made only for their log output;
// their responses are dropped.
TEST(VRKErrorTable, AnswersAreLoggedWithTheEventTextUnderTheDefaultFilter) {
    // Capturing with the default filter proves that these lines appear without any special log
    // setting. The capture must be in place before the first answer is built.
    test::LogCapture capture(log::kDefaultFilter);
    error_response(VRKError::ReaderNotFound);
    error_response(VRKError::ModuleNotImplemented);
    error_response(VRKError::EnvironmentError);
    error_response(VRKError::ReaderError);
    // The text is taken once, after all four calls, so the checks below look at the same output.
    const auto text = capture.text();

    // Cuts out the line of the first call, ReaderNotFound, so that the next checks cannot be met
    // by parts of the ModuleNotImplemented line. If there were no line break at all, find would
    // give npos and substr would return the whole text.
    const auto reader_line = text.substr(0, text.find('\n'));
    // The span names the function and the variant. The variant matters here because "Reader not
    // found" is the event text of many others, such as ApduException.
    EXPECT_NE(reader_line.find("error_response{self=ReaderNotFound}"), std::string::npos) << reader_line;
    // The path in the line is a fixed text and does not follow the C++ namespace, which is plain
    // vrk. Renaming or moving the C++ code must leave it as it is.
    EXPECT_NE(reader_line.find("vrk_api::commons::exceptions::ex_common"), std::string::npos) << reader_line;
    EXPECT_NE(reader_line.find("ERROR"), std::string::npos) << reader_line;
    // The message is put together from the status and the event: 404 and "Reader not found" give
    // exactly this text.
    EXPECT_NE(reader_line.find("Response status 404 with error: Reader not found"), std::string::npos);
    // ModuleNotImplemented is chosen because its event differs from its description, so this shows
    // that the log takes the event and not the text sent to the client.
    EXPECT_NE(text.find("Response status 500 with error: Not implemented yet in the Halvane"), std::string::npos);
    // Variants without an event leave no line at all.
    EXPECT_EQ(text.find("EnvironmentError"), std::string::npos);
    // Neither logged variant has this text in its name or message, so finding it could only mean
    // that the silent variant was logged after all. The search is case-sensitive and does not
    // match "Reader not found".
    EXPECT_EQ(text.find("ReaderError"), std::string::npos);
    // Four answers less the two silent ones leave two lines. The count also rules out a second
    // line for the same error and a silent variant logged without its name, which the searches
    // above would miss.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace vrk
