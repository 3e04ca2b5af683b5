// The token frame's PIN pieces, shared by every module that verifies a PIN,
// signs or authenticates with a card:
//
//   - the PIN preparation: a page's encrypted PIN turned into the PIN a card
//     operation works with (prepare_pin);
//   - the PIN choice: which PIN, if any, goes to the card (choose_pin);
//   - what a PIN operation tells the bulk-PIN signing core to do with the
//     cached PIN afterwards (CacheUpdate, PinOutcome).
//
// No PIN is ever logged: the PIN travels as a core::SecretString, which has no
// text form and is wiped when dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "gen_api/route.hpp"

namespace vrk::modules::frames {

// ---- PIN choice ---------------------------------------------------------------

// Where the PIN sent to the card came from.
enum class PinSource {
    pad,     // the reader's own PIN pad: no PIN is sent
    body,    // the request's (prepared) PIN
    cache,   // the cached bulk PIN
    dialog,  // the PIN dialog (which may have returned no text: then no PIN)
};

// The two switches of the choice.
struct PinSwitches {
    // Asks the card-access service whether the reader has a PIN pad first;
    // a PIN-pad reader gets no PIN, whatever the request or the cache holds.
    bool asks_pin_pad = true;
    // The cached bulk PIN comes after the request's PIN (signing only).
    bool may_use_cached_pin = false;
};

// What the PIN dialog needs from the application.
struct PinPlatform {
    gen_api::PlatformKind os = gen_api::PlatformKind::Linux;
    std::string environment{"prod"};  // "dev", "acc" or "prod"
};

PinPlatform pin_platform(const gen_api::AppData& app);

// The choice's inputs, all taken over by the choice.
struct PinChoiceInput {
    std::string target;     // the card-access service address
    std::string reader_id;  // asked for its PIN pad
    std::optional<core::SecretString> pin{};         // the request's prepared PIN
    std::optional<bool> os_dialog{};                 // absent counts as true
    std::optional<std::uint64_t> timeout{};          // the dialog's time-out
    std::optional<core::SecretString> cached_pin{};  // a copy of the cached bulk PIN
    PinPlatform platform{};
};

// The PIN to send (absent for a PIN pad, or a dialog left without text) and
// its source.
struct PinChoice {
    std::optional<core::SecretString> pin{};
    PinSource source = PinSource::pad;
};

// In this order: a PIN-pad reader (when `asks_pin_pad`; the check's error
// unchanged) gets no PIN; else the request's PIN; else the cached PIN (when
// `may_use_cached_pin`); else with `os_dialog` false InvalidInput (no dialog);
// else the PIN typed into the dialog titled "Pin", "Please enter your pin:"
// with the request's time-out (its error unchanged; a dialog that gave no text
// means no PIN). The caller validates the request before.
boost::asio::awaitable<Result<PinChoice>> choose_pin(PinChoiceInput input, PinSwitches switches);

// ---- what happens to the cached PIN --------------------------------------------

enum class CacheAction {
    leave,    // the cache keeps what it holds
    replace,  // the cache holds `CacheUpdate::pin` from now on
    empty,    // the cache is wiped
};

struct CacheUpdate {
    CacheAction action = CacheAction::leave;
    // The PIN to keep; present exactly with CacheAction::replace.
    std::optional<core::SecretString> pin{};

    static CacheUpdate leave() { return {}; }
    static CacheUpdate empty() { return {CacheAction::empty, std::nullopt}; }
    static CacheUpdate replace(core::SecretString pin) { return {CacheAction::replace, std::move(pin)}; }
};

// A PIN operation's result together with what the signing core does with the
// cache, on success and on failure alike (a cached PIN the card refused is
// wiped even though the operation failed).
template <class T>
struct PinOutcome {
    Result<T> result;
    CacheUpdate cache{};
};

// The cached PIN a signing module is offered, as a copy (the cache keeps its
// own): none when the cache is empty, or when it holds a PIN no card checked
// and `card_checks_pin` says this module's card checks PINs. Read under the
// bulk-PIN lock `cache` holds.
std::optional<core::SecretString> offered_pin(const gen_api::BulkPinGuard& cache, bool card_checks_pin);

// Carries out `update` on the cache; a PIN kept is marked as checked by a card
// exactly when `card_checks_pin`.
void apply_cache_update(gen_api::BulkPinGuard& cache, CacheUpdate update, bool card_checks_pin);

// The PIN to keep after a signature, for the PIN sent and its source:
//   - a refused PIN (the reply's `success` false, or one of the four wrong-PIN /
//     blocked errors) is never kept, and empties the cache when it came from it;
//   - after any other failure the cache is left as it is;
//   - after a signature: a pad empties it; the request's or the dialog's PIN is
//     kept with `bulk` true, else the cache is emptied; the cached PIN stays.
// `pin` is the PIN sent (taken over).
CacheUpdate pin_to_keep(PinSource source, std::optional<core::SecretString> pin, std::optional<bool> bulk,
                        bool succeeded, bool pin_refused);

// Whether an error is the card refusing the PIN: InvalidPin2RetriesRemaining,
// InvalidPin1RetriesRemaining, PinBlockedError, InvalidPinError.
bool is_pin_refusal(VRKError error);

// ---- PIN preparation -----------------------------------------------------------

// A page's PIN as the card operations take it: with `plain_pin` the text as
// sent; else its decryption with the device private key of `user_folder`, made
// on the blocking pool. Any failure gives no PIN, and nothing is logged.
boost::asio::awaitable<std::optional<std::string>> prepare_pin_text(std::optional<std::string> pin, bool plain_pin,
                                                                    std::filesystem::path user_folder);

// The request with its `pin` prepared; every other member as received.
template <class Request>
boost::asio::awaitable<Request> prepare_pin(Request request, bool plain_pin, std::filesystem::path user_folder) {
    if (plain_pin) co_return request;
    auto preparing = prepare_pin_text(std::move(request.pin), false, std::move(user_folder));
    request.pin = co_await std::move(preparing);
    co_return request;
}

}  // namespace vrk::modules::frames
