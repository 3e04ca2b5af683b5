// What the bulk-PIN signing core does with the cache after a signature, for
// each source of the PIN sent and each outcome.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/frames/token_pin.hpp"

namespace vrk::modules::frames {
namespace {

// Each row feeds pin_to_keep one combination and checks both the action and the PIN handed back
// with it.
TEST(PinToKeep, Table) {
    const struct {
        const char* name;
        PinSource source;
        // False stands for a signature where no PIN text is at hand, as with the pad or a dialog
        // without text. Even with bulk true there is then nothing to store, so success empties the
        // cache.
        bool pin;  // a PIN was sent ("p")
        std::optional<bool> bulk;
        bool succeeded;
        // Independent of succeeded: a call can go through and still report a refusal, as in the
        // "success false" row. The refusal then wins, and a cached PIN is dropped despite
        // succeeded being true.
        bool refused;
        CacheAction action;
    } cases[] = {
        {"pad", PinSource::pad, false, true, true, false, CacheAction::empty},
        {"body, bulk true", PinSource::body, true, true, true, false, CacheAction::replace},
        {"body, bulk absent", PinSource::body, true, std::nullopt, true, false, CacheAction::empty},
        {"body, bulk false", PinSource::body, true, false, true, false, CacheAction::empty},
        {"cache", PinSource::cache, true, std::nullopt, true, false, CacheAction::replace},
        {"dialog, bulk true", PinSource::dialog, true, true, true, false, CacheAction::replace},
        {"dialog without text, bulk true", PinSource::dialog, false, true, true, false, CacheAction::empty},
        {"dialog, bulk absent", PinSource::dialog, true, std::nullopt, true, false, CacheAction::empty},
        {"failure leaves", PinSource::body, true, true, false, false, CacheAction::leave},
        {"failure of the cached PIN leaves", PinSource::cache, true, true, false, false, CacheAction::leave},
        {"refused cached PIN (error)", PinSource::cache, true, true, false, true, CacheAction::empty},
        {"refused cached PIN (success false)", PinSource::cache, true, std::nullopt, true, true, CacheAction::empty},
        {"refused body PIN in bulk is not kept", PinSource::body, true, true, true, true, CacheAction::leave},
        {"refused dialog PIN in bulk is not kept", PinSource::dialog, true, true, false, true, CacheAction::leave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<core::SecretString> pin;
        if (c.pin) pin.emplace("p");
        // The source decides what absent bulk means: after success a body PIN then empties the
        // cache, while a cached PIN is stored again.
        const CacheUpdate update = pin_to_keep(c.source, std::move(pin), c.bulk, c.succeeded, c.refused);
        EXPECT_EQ(update.action, c.action);
        // A PIN comes back exactly when the action is replace, so a caller never receives one
        // along with empty or leave.
        EXPECT_EQ(update.pin.has_value(), c.action == CacheAction::replace);
        if (update.pin) {
            EXPECT_EQ(update.pin->view(), "p");
        }
    }
}

TEST(PinRefusal, TheFourPinErrors) {
    for (VRKError e : {VRKError::InvalidPin2RetriesRemaining, VRKError::InvalidPin1RetriesRemaining,
                       VRKError::PinBlockedError, VRKError::InvalidPinError})
        EXPECT_TRUE(is_pin_refusal(e));
    // InvalidPin3RetriesRemaining belongs to this group, so a refusal cannot be recognised by the
    // error's name alone.
    for (VRKError e : {VRKError::ReaderError, VRKError::SandboxConnectionError, VRKError::InvalidInput,
                       VRKError::InvalidPin3RetriesRemaining})
        EXPECT_FALSE(is_pin_refusal(e));
}

}  // namespace
}  // namespace vrk::modules::frames
