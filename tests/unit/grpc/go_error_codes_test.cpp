/*
 * Compares map_go_error_code with a table of inclusive code ranges, where a code outside every
 * range must give ReaderError. One test sweeps a continuous span of codes and takes its
 * expectations from the table through expected_for. The other states its expected results
 * directly, so it does not depend on that lookup, and reaches the limits of the 32-bit type.
 */
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "modules/mod_grpc/go_error_codes.hpp"

namespace vrk::modules::mod_grpc {
namespace {

// Both ends belong to the range, so a single code is written with first equal to last.
struct CodeRange {
    std::int32_t first;
    std::int32_t last;
    VRKError error;
};

// Every code the card-access service defines, range by range; the gaps between
// them are checked to fall back to ReaderError.
const CodeRange kDefined[] = {
    {100, 100, VRKError::ParameterError},
    {101, 101, VRKError::InvalidPin4RetriesRemaining},
    {102, 102, VRKError::InvalidPin3RetriesRemaining},
    {103, 103, VRKError::InvalidPin2RetriesRemaining},
    {104, 104, VRKError::InvalidPin1RetriesRemaining},
    {105, 105, VRKError::PinBlockedError},
    {106, 106, VRKError::InvalidPinError},
    {107, 107, VRKError::TransactionNotSupportedException},
    {108, 108, VRKError::ApplicationLockedException},
    {109, 109, VRKError::TransactionPinCancelledException},
    {110, 110, VRKError::TransactionPinTimeoutException},
    {111, 112, VRKError::TransactionException},
    {113, 116, VRKError::TransactionPukException},
    {117, 117, VRKError::TransactionPukBlockedException},
    {118, 118, VRKError::TransactionInvalidPukException},
    {119, 119, VRKError::TransactionException},
    {120, 120, VRKError::TransactionSignAuthenticateErrorException},
    {121, 121, VRKError::CardProtocolException},
    {122, 122, VRKError::ApduException},
    {123, 123, VRKError::PKCS11Exception},
    {124, 124, VRKError::MatrixPrinterException},
    {125, 125, VRKError::NotificationException},
    {126, 126, VRKError::TransactionException},
    {127, 127, VRKError::CertificateNotFoundException},
    {128, 134, VRKError::TransactionException},
    {135, 135, VRKError::ReaderCancelledException},
    {136, 136, VRKError::ReaderException},
    {137, 137, VRKError::ReaderNotAvailableException},
    {138, 139, VRKError::ReaderProviderException},
    {140, 140, VRKError::ReaderException},
    {141, 141, VRKError::ReaderTimeoutException},
    {142, 142, VRKError::ReaderProviderException},
    {150, 150, VRKError::PKCS11Exception},
    {160, 162, VRKError::TransactionInvalidPinException},
    {163, 164, VRKError::TransactionPinBlockedException},
    {256, 258, VRKError::PKCS11Exception},
    {260, 260, VRKError::PKCS11Exception},
    {1233, 1233, VRKError::ReaderException},
};

// Returns the error of the first range that holds the code. The ranges do not overlap, so their
// order has no effect: 112 is found in {111, 112}, while 143 lies between 142 and 150, matches
// nothing and falls through to ReaderError.
VRKError expected_for(std::int32_t code) {
    for (const CodeRange& r : kDefined) {
        if (code >= r.first && code <= r.last) return r.error;
    }
    return VRKError::ReaderError;
}

TEST(GoErrorCodesTest, EveryCodeFromMinus50To1300MatchesTheTable) {
    // The span starts below zero and ends past 1233, the highest code in the table, so each gap
    // and both outer sides are checked too. EXPECT lets the sweep go on after a mismatch and
    // report each wrong code.
    for (std::int32_t code = -50; code <= 1300; ++code) {
        EXPECT_EQ(map_go_error_code(code), expected_for(code)) << "code " << code;
    }
}

TEST(GoErrorCodesTest, NamedEdgesAndExtremes) {
    struct Case {
        std::int32_t code;
        VRKError error;
    };
    // Most entries sit on or right beside a range end, such as 164 and 165, or 258 to 261 around
    // the gap at 259. The INT32 limits lie far outside the sweep and would expose a mapping that
    // narrows the code or overflows while calculating with it.
    const Case cases[] = {
        {99, VRKError::ReaderError},
        {100, VRKError::ParameterError},
        {143, VRKError::ReaderError},
        {149, VRKError::ReaderError},
        {151, VRKError::ReaderError},
        {159, VRKError::ReaderError},
        {164, VRKError::TransactionPinBlockedException},
        {165, VRKError::ReaderError},
        {255, VRKError::ReaderError},
        {258, VRKError::PKCS11Exception},
        {259, VRKError::ReaderError},
        {260, VRKError::PKCS11Exception},
        {261, VRKError::ReaderError},
        {1232, VRKError::ReaderError},
        {1233, VRKError::ReaderException},
        {1234, VRKError::ReaderError},
        {0, VRKError::ReaderError},
        {-1, VRKError::ReaderError},
        {-100, VRKError::ReaderError},
        {INT32_MIN, VRKError::ReaderError},
        {INT32_MAX, VRKError::ReaderError},
        {INT32_MAX - 1, VRKError::ReaderError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_go_error_code(c.code), c.error) << "code " << c.code;
    }
}

}  // namespace
}  // namespace vrk::modules::mod_grpc
