// The rules every dialog shares: the time-out that travels, the helper names,
// the message-box type text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "commons/utils/settings.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"

namespace {

using namespace vrk::modules::mod_dialogs::dialogs_api;
namespace settings = vrk::commons::utils;

// Puts the configured default back to 60 whatever a test set.
struct DefaultTimeout {
    DefaultTimeout(std::int32_t narrow, std::uint64_t wide) { settings::set_dialog_timeout(narrow, wide); }
    // Runs at the end of the scope even when an assertion fails, so the process-wide setting does
    // not leak into other tests.
    ~DefaultTimeout() { settings::set_dialog_timeout(60, 60); }
};

// Zero is a value of its own and does not mean "use the default". The limit is INT32_MAX:
// 2147483647 travels as given, while 2147483648 no longer fits and becomes 60. A plain narrowing
// cast would turn UINT64_MAX into -1.
TEST(DialogTimeout, TheCallersValueElseTheDefaultAndTheSignedDefaultAboveInt32) {
    const struct {
        Timeout given;
        std::int32_t sent;
    } cases[] = {
        {std::nullopt, 60},
        {0, 0},
        {300, 300},
        {2147483647ULL, 2147483647},
        {2147483648ULL, 60},
        {3000000000ULL, 60},
        {UINT64_MAX, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given ? std::to_string(*c.given) : "absent");
        EXPECT_EQ(effective_timeout(c.given), c.sent);
    }
}

// The configured 90 replaces 60 both for an absent value and for one too large, while 45 fits and
// is kept.
TEST(DialogTimeout, TheConfiguredDefaultsApplyWhenSet) {
    DefaultTimeout configured(90, 90);
    EXPECT_EQ(effective_timeout(std::nullopt), 90);
    EXPECT_EQ(effective_timeout(3000000000ULL), 90);
    EXPECT_EQ(effective_timeout(45), 45);
}

// The match is on the whole text and its case, so "DEV", "development" and "dev " with its
// trailing space all leave the name plain.
TEST(HelperName, OnlyExactlyDevOrAccPrefixTheName) {
    const struct {
        const char* environment;
        const char* plain;
        const char* name;
    } cases[] = {
        {"prod", "PinDialog.app", "PinDialog.app"},
        {"dev", "PinDialog.app", "dev-PinDialog.app"},
        {"acc", "Dialog.app", "acc-Dialog.app"},
        {"dev", "DirChooser.app", "dev-DirChooser.app"},
        {"acc", "FileChooser.app", "acc-FileChooser.app"},
        {"DEV", "PinDialog.app", "PinDialog.app"},
        {"development", "Dialog.app", "Dialog.app"},
        {"", "DirChooser.app", "DirChooser.app"},
        {"dev ", "PinDialog.app", "PinDialog.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.environment + "' " + c.plain);
        EXPECT_EQ(helper_app_name(c.environment, c.plain), c.name);
    }
}

// Only 1 and 2 have a text of their own. Negative and unknown kinds fall back to "info" rather
// than failing.
TEST(MessageBoxType, WarnAndErrorElseInfo) {
    const struct {
        std::int32_t kind;
        const char* text;
    } cases[] = {{0, "info"}, {1, "warn"}, {2, "error"}, {7, "info"}, {-1, "info"}, {3, "info"}};
    // The kind is printed on a failure, since the loop has no trace of its own.
    for (const auto& c : cases) EXPECT_EQ(dialog_type_text(c.kind), c.text) << c.kind;
}

}  // namespace
