// What a signature's answer tells the bulk-PIN signing core: which failures
// count as the card refusing the PIN, and what the cache keeps after each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/frames/pin_call.hpp"

namespace vrk::modules::frames {
namespace {

using Text = std::optional<std::string>;

TEST(SignOutcome, OnlyTheCardsRefusalCostsTheCachedPin) {
    const struct {
        const char* name;
        Result<SignAnswer<Text>> answer;  // as a signing row answers
        bool refused;
        std::string signature;  // the text, or the error's name
        CacheAction cached_pin;  // after a signature with the cached PIN
        CacheAction body_pin;    // after one with the body's PIN, bulk true
    } cases[] = {
        {"signed", SignAnswer<Text>{Text("c2ln"), false}, false, "c2ln", CacheAction::replace,
         CacheAction::replace},
        {"success false", SignAnswer<Text>{Text("x"), true}, true, "x", CacheAction::empty, CacheAction::leave},
        {"wrong PIN", VRKError::InvalidPinError, true, "InvalidPinError", CacheAction::empty, CacheAction::leave},
        {"blocked", VRKError::PinBlockedError, true, "PinBlockedError", CacheAction::empty, CacheAction::leave},
        {"one try left", VRKError::InvalidPin1RetriesRemaining, true, "InvalidPin1RetriesRemaining",
         CacheAction::empty, CacheAction::leave},
        {"reader error", VRKError::ReaderError, false, "ReaderError", CacheAction::leave, CacheAction::leave},
        {"no connection", VRKError::SandboxConnectionError, false, "SandboxConnectionError", CacheAction::leave,
         CacheAction::leave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignAnswer<Text> answer = sign_answer(c.answer);
        EXPECT_EQ(answer.pin_refused, c.refused);
        const std::string signature =
            answer.signature ? answer.signature->value_or("") : std::string(name(answer.signature.error()));
        EXPECT_EQ(signature, c.signature);

        PinOutcome<Text> cached =
            sign_outcome(sign_answer(c.answer), PinChoice{core::SecretString("9999"), PinSource::cache}, std::nullopt);
        EXPECT_EQ(cached.cache.action, c.cached_pin);
        EXPECT_EQ(cached.result.has_value(), answer.signature.has_value());
        PinOutcome<Text> body =
            sign_outcome(sign_answer(c.answer), PinChoice{core::SecretString("1234"), PinSource::body}, true);
        EXPECT_EQ(body.cache.action, c.body_pin);
        if (body.cache.action == CacheAction::replace) {
            EXPECT_EQ(body.cache.pin->view(), "1234");
        }
    }
}

}  // namespace
}  // namespace vrk::modules::frames
