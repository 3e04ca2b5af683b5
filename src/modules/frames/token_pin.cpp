/*
 * Settles which PIN goes to the card and what becomes of the cached bulk PIN afterwards. The
 * pieces chain through PinSource: a copy from offered_pin can enter choose_pin as the cached PIN,
 * the source that comes out steers pin_to_keep, and apply_cache_update carries out its
 * CacheUpdate. Nothing here keeps state between calls; the cache is reached only through the guard
 * the caller passes in.
 */
#include "modules/frames/token_pin.hpp"

#include "core/blocking_pool.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_readers/readers.hpp"
#include "security/device_keys.hpp"

namespace vrk::modules::frames {

PinPlatform pin_platform(const gen_api::AppData& app) { return PinPlatform{app.platform, app.environment}; }

boost::asio::awaitable<Result<PinChoice>> choose_pin(PinChoiceInput input, PinSwitches switches) {
    if (switches.asks_pin_pad) {
        // The target is passed without a move because the dialog call below still needs it.
        auto asking = mod_readers::is_ccid(input.target, input.reader_id);
        Result<bool> pad = co_await std::move(asking);
        if (!pad) co_return pad.error();
        if (*pad) co_return PinChoice{std::nullopt, PinSource::pad};
    }
    // Only presence counts: a PIN that is present but empty is still taken, and neither cache nor
    // dialog is tried.
    if (input.pin) co_return PinChoice{std::move(input.pin), PinSource::body};
    if (switches.may_use_cached_pin && input.cached_pin) {
        co_return PinChoice{std::move(input.cached_pin), PinSource::cache};
    }
    if (input.os_dialog.has_value() && !*input.os_dialog) co_return VRKError::InvalidInput;

    auto asking = mod_dialogs::dialogs_api::get_pin(input.platform.os, std::move(input.target),
                                                    std::move(input.platform.environment), "Pin",
                                                    "Please enter your pin:", input.timeout);
    auto typed = co_await std::move(asking);
    if (!typed) co_return typed.error();
    co_return PinChoice{std::move(*typed), PinSource::dialog};
}

bool is_pin_refusal(VRKError error) {
    switch (error) {
        case VRKError::InvalidPin2RetriesRemaining:
        case VRKError::InvalidPin1RetriesRemaining:
        case VRKError::PinBlockedError:
        case VRKError::InvalidPinError:
            return true;
        default:
            return false;
    }
}

std::optional<core::SecretString> offered_pin(const gen_api::BulkPinGuard& cache, bool card_checks_pin) {
    if (!cache.has_pin()) return std::nullopt;
    // With card_checks_pin false this test never rejects, so a cached PIN is offered whether or
    // not a card checked it.
    if (card_checks_pin && !cache.pin_checked_by_card()) return std::nullopt;
    return core::SecretString(cache.pin()->view());
}

void apply_cache_update(gen_api::BulkPinGuard& cache, CacheUpdate update, bool card_checks_pin) {
    switch (update.action) {
        case CacheAction::leave:
            break;
        case CacheAction::empty:
            cache.clear();
            break;
        case CacheAction::replace:
            if (update.pin) {
                cache.replace(std::move(*update.pin), card_checks_pin);
            } else {
                // A replace that carries no PIN must not leave the old one in place.
                cache.clear();
            }
            break;
    }
}

CacheUpdate pin_to_keep(PinSource source, std::optional<core::SecretString> pin, std::optional<bool> bulk,
                        bool succeeded, bool pin_refused) {
    // Must come before the success test: a refused cached PIN with succeeded false would otherwise
    // yield leave and be offered again.
    if (pin_refused) return source == PinSource::cache ? CacheUpdate::empty() : CacheUpdate::leave();
    if (!succeeded) return CacheUpdate::leave();
    switch (source) {
        case PinSource::pad:
            return CacheUpdate::empty();
        case PinSource::cache:
            // The caller has to pass the sent PIN for this source too; without it the cache is
            // emptied.
            if (pin) return CacheUpdate::replace(std::move(*pin));
            return CacheUpdate::empty();
        case PinSource::body:
        case PinSource::dialog:
            // A dialog left without text has no PIN to keep, so even bulk true empties the cache.
            if (bulk.value_or(false) && pin) return CacheUpdate::replace(std::move(*pin));
            return CacheUpdate::empty();
    }
    return CacheUpdate::leave();
}

boost::asio::awaitable<std::optional<std::string>> prepare_pin_text(std::optional<std::string> pin, bool plain_pin,
                                                                    std::filesystem::path user_folder) {
    if (!pin || plain_pin) co_return pin;
    auto job = [encrypted = std::move(*pin), folder = std::move(user_folder)]() -> std::optional<std::string> {
        auto plain = security::device_priv_key_decrypt(encrypted, folder);
        // A failed decryption looks the same to the caller as a request without a PIN.
        if (!plain) return std::nullopt;
        return std::string(plain->view());
    };
    auto decrypting = core::on_blocking_pool(std::move(job));
    auto decrypted = co_await std::move(decrypting);
    co_return decrypted;
}

}  // namespace vrk::modules::frames
