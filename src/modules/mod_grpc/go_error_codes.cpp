/*
 * Translates the numeric error codes of the card-access service into VRKError values. A table
 * built at compile time covers one dense range of codes and is indexed by the distance from its
 * first code; map_go_error_code tests the range before it reads the table. One code far outside
 * the range is compared on its own, and any other number becomes ReaderError, so the lookup has an
 * answer for every input.
 */
#include "modules/mod_grpc/go_error_codes.hpp"

#include <array>
#include <cstddef>

namespace vrk::modules::mod_grpc {

namespace {

// Both bounds are inclusive and set the table's size: 260 - 100 + 1 = 161 entries. A new code
// beyond them needs the bound moved first.
constexpr std::int32_t kFirstCode = 100;
constexpr std::int32_t kLastCode = 260;
// Kept out of the table, which would need 1134 entries to reach it.
constexpr std::int32_t kReaderExceptionCode = 1233;

// Dense table over 100..260; ReaderError where the service defines nothing.
constexpr auto kTable = [] {
    std::array<VRKError, kLastCode - kFirstCode + 1> t{};
    // Must run before the assignments below, which overwrite it. Gaps such as 143 to 149 or 259
    // keep this value.
    t.fill(VRKError::ReaderError);
    auto set = [&t](std::int32_t code, VRKError e) {
        t[static_cast<std::size_t>(code - kFirstCode)] = e;
    };
    auto set_range = [&set](std::int32_t first, std::int32_t last, VRKError e) {
        // Includes `last`: set_range(111, 112, e) writes indexes 11 and 12.
        for (std::int32_t c = first; c <= last; ++c) set(c, e);
    };
    set(100, VRKError::ParameterError);
    set(101, VRKError::InvalidPin4RetriesRemaining);
    set(102, VRKError::InvalidPin3RetriesRemaining);
    set(103, VRKError::InvalidPin2RetriesRemaining);
    set(104, VRKError::InvalidPin1RetriesRemaining);
    set(105, VRKError::PinBlockedError);
    set(106, VRKError::InvalidPinError);
    set(107, VRKError::TransactionNotSupportedException);
    set(108, VRKError::ApplicationLockedException);
    set(109, VRKError::TransactionPinCancelledException);
    set(110, VRKError::TransactionPinTimeoutException);
    set_range(111, 112, VRKError::TransactionException);
    set_range(113, 116, VRKError::TransactionPukException);
    set(117, VRKError::TransactionPukBlockedException);
    set(118, VRKError::TransactionInvalidPukException);
    set(119, VRKError::TransactionException);
    set(120, VRKError::TransactionSignAuthenticateErrorException);
    set(121, VRKError::CardProtocolException);
    set(122, VRKError::ApduException);
    set(123, VRKError::PKCS11Exception);
    set(124, VRKError::MatrixPrinterException);
    set(125, VRKError::NotificationException);
    set(126, VRKError::TransactionException);
    set(127, VRKError::CertificateNotFoundException);
    set_range(128, 134, VRKError::TransactionException);
    set(135, VRKError::ReaderCancelledException);
    set(136, VRKError::ReaderException);
    set(137, VRKError::ReaderNotAvailableException);
    set_range(138, 139, VRKError::ReaderProviderException);
    set(140, VRKError::ReaderException);
    set(141, VRKError::ReaderTimeoutException);
    set(142, VRKError::ReaderProviderException);
    set(150, VRKError::PKCS11Exception);
    set_range(160, 162, VRKError::TransactionInvalidPinException);
    set_range(163, 164, VRKError::TransactionPinBlockedException);
    set_range(256, 258, VRKError::PKCS11Exception);
    set(260, VRKError::PKCS11Exception);
    return t;
}();

}  // namespace

VRKError map_go_error_code(std::int32_t code) noexcept {
    if (code >= kFirstCode && code <= kLastCode) {
        // Code 100 reads index 0 and code 260 index 160, the last one. Negative codes never get
        // here, so the cast cannot wrap.
        return kTable[static_cast<std::size_t>(code - kFirstCode)];
    }
    return code == kReaderExceptionCode ? VRKError::ReaderException : VRKError::ReaderError;
}

}  // namespace vrk::modules::mod_grpc
