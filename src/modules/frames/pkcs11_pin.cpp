/*
 * Takes the PIN out of a request, lets choose_pin settle which PIN to use, and runs one token
 * operation with it. The helpers do the choosing, then hand over to the h_ coroutines, which check
 * that the needed fields are present and call the token reader. Signing and validation also turn
 * the outcome into a cache update for the caller to apply, whereas PIN verification and
 * authentication return just the result. The token and app are held by reference, so both must
 * outlive the awaited call.
 */
#include "modules/frames/pkcs11_pin.hpp"

#include <utility>

#include "core/log.hpp"

namespace vrk::modules::frames {

namespace {

using mod_pkcs11::kPkcs11Target;

// For signing and validation, the two operations whose callers pass in a cached PIN.
constexpr PinSwitches kWithCache{.asks_pin_pad = false, .may_use_cached_pin = true};
// For verification and authentication, which also pass std::nullopt as the cached PIN, so neither
// the switch nor the input offers one.
constexpr PinSwitches kWithoutCache{.asks_pin_pad = false, .may_use_cached_pin = false};

// Moves the PIN out of the caller's field. The reset matters because a moved-from string would
// leave the optional engaged, and the request would still seem to carry a PIN.
std::optional<core::SecretString> secret_of(std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    core::SecretString secret(std::move(*text));
    text.reset();
    return secret;
}

// Changes the request it is given: its `pin` is empty afterwards, and the signing, validation and
// authentication helpers refill it from the choice before passing the request on.
template <class Request>
PinChoiceInput choice_input(Request& request, const gen_api::AppData& app,
                            std::optional<core::SecretString> cached_pin) {
    PinChoiceInput input{app.app_state->grpc_url, std::string()};
    input.pin = secret_of(request.pin);
    input.os_dialog = request.os_dialog;
    input.timeout = request.timeout;
    input.cached_pin = std::move(cached_pin);
    input.platform = pin_platform(app);
    return input;
}

// Copies rather than moves, so the chosen PIN is still there for with_cache once the token has
// answered.
std::optional<std::string> text_of(const std::optional<core::SecretString>& pin) {
    if (!pin) return std::nullopt;
    return std::string(pin->view());
}

// The cache after a signature or validation made with the chosen PIN.
template <class T>
PinOutcome<T> with_cache(TokenOutcome<T> done, PinChoice chosen, std::optional<bool> bulk) {
    // Asks whether there is a result, not what it says: a validation answering false counts as
    // succeeded here, and only an error counts as failed.
    const bool succeeded = done.result.has_value();
    // A refusal is passed separately from failure, so that an error unrelated to the PIN, such as
    // a missing certificate id, is not taken for a wrong PIN.
    CacheUpdate cache = pin_to_keep(chosen.source, std::move(chosen.pin), bulk, succeeded, done.pin_refused);
    return PinOutcome<T>{std::move(done.result), std::move(cache)};
}

}  // namespace

boost::asio::awaitable<TokenOutcome<bool>> h_verify_global_pin(std::optional<core::SecretString> pin,
                                                               Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "h_verify_global_pin");
    // The false says the token refused nothing, as it was never asked.
    if (!pin) co_return TokenOutcome<bool>{VRKError::InvalidPinError, false};
    auto verifying = mod_pkcs11::reader_verify_pin(token, std::string(pin->view()));
    co_return co_await std::move(verifying);
}

boost::asio::awaitable<TokenOutcome<std::string>> h_sign(gen_api::SignRequest request, Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "h_sign");
    // The PIN is checked before the id, so a request lacking both answers InvalidPinError.
    if (!request.pin) co_return TokenOutcome<std::string>{VRKError::InvalidPinError, false};
    if (!request.id) co_return TokenOutcome<std::string>{VRKError::CertificateNotFoundException, false};
    auto signing = mod_pkcs11::reader_sign(token, std::move(*request.pin), std::move(*request.id),
                                           std::move(request.algorithm), std::move(request.data));
    co_return co_await std::move(signing);
}

// Same checks in the same order as h_sign; the hash and the signed hash go to the token as two
// separate arguments.
boost::asio::awaitable<TokenOutcome<bool>> h_validate_signature(gen_api::ValidateSignatureRequest request,
                                                                Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "h_validate_signature");
    if (!request.pin) co_return TokenOutcome<bool>{VRKError::InvalidPinError, false};
    if (!request.id) co_return TokenOutcome<bool>{VRKError::CertificateNotFoundException, false};
    auto validating = mod_pkcs11::reader_validate_signature(
        token, std::move(*request.pin), std::move(*request.id), std::move(request.algorithm),
        std::move(request.hash), std::move(request.signed_hash));
    co_return co_await std::move(validating);
}

boost::asio::awaitable<Result<std::string>> h_auth(gen_api::AuthenticationRequest request, Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "h_auth");
    if (!request.pin) co_return VRKError::InvalidPinError;
    if (!request.id) co_return VRKError::CertificateNotFoundException;
    auto signing = mod_pkcs11::reader_sign(token, std::move(*request.pin), std::move(*request.id),
                                           std::move(request.algorithm), std::move(request.data));
    auto done = co_await std::move(signing);
    // Replaces whatever error the token gave, and the refusal flag is dropped with it. The two
    // checks above keep their own errors.
    if (!done.result) co_return VRKError::PKCS11Exception;
    co_return std::move(done.result).value();
}

boost::asio::awaitable<Result<bool>> verify_pin_helper(gen_api::VerifyPinRequest request, Pkcs11Token& token,
                                                       const gen_api::AppData& app) {
    log::Span span(kPkcs11Target, "verify_pin_helper");
    auto choosing = choose_pin(choice_input(request, app, std::nullopt), kWithoutCache);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    // The PIN can be moved here, since no cache update needs it afterwards.
    auto verifying = h_verify_global_pin(std::move(chosen->pin), token);
    auto done = co_await std::move(verifying);
    co_return std::move(done.result);
}

boost::asio::awaitable<PinOutcome<std::string>> sign_helper(gen_api::SignRequest request, Pkcs11Token& token,
                                                            const gen_api::AppData& app,
                                                            std::optional<core::SecretString> cached_pin,
                                                            std::optional<bool> bulk) {
    log::Span span(kPkcs11Target, "sign_helper");
    auto choosing = choose_pin(choice_input(request, app, std::move(cached_pin)), kWithCache);
    auto chosen = co_await std::move(choosing);
    // No token call was made, so nothing was learnt about any PIN and the cache stays as it is.
    if (!chosen) co_return PinOutcome<std::string>{chosen.error(), CacheUpdate::leave()};
    // Example: with pin "1234" and no id, the choice takes "1234" out, this line puts it back, and
    // h_sign answers CertificateNotFoundException; with_cache then sees succeeded false and
    // pin_refused false.
    request.pin = text_of(chosen->pin);
    auto signing = h_sign(std::move(request), token);
    auto done = co_await std::move(signing);
    co_return with_cache(std::move(done), std::move(chosen).value(), bulk);
}

boost::asio::awaitable<PinOutcome<bool>> validate_signature_helper(gen_api::ValidateSignatureRequest request,
                                                                   Pkcs11Token& token, const gen_api::AppData& app,
                                                                   std::optional<core::SecretString> cached_pin,
                                                                   std::optional<bool> bulk) {
    log::Span span(kPkcs11Target, "validate_signature_helper");
    auto choosing = choose_pin(choice_input(request, app, std::move(cached_pin)), kWithCache);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return PinOutcome<bool>{chosen.error(), CacheUpdate::leave()};
    // Must come before the request is moved into h_validate_signature, which would otherwise find
    // no PIN and answer InvalidPinError.
    request.pin = text_of(chosen->pin);
    auto validating = h_validate_signature(std::move(request), token);
    auto done = co_await std::move(validating);
    co_return with_cache(std::move(done), std::move(chosen).value(), bulk);
}

boost::asio::awaitable<Result<std::string>> auth_helper(gen_api::AuthenticationRequest request, Pkcs11Token& token,
                                                        const gen_api::AppData& app) {
    log::Span span(kPkcs11Target, "auth_helper");
    auto choosing = choose_pin(choice_input(request, app, std::nullopt), kWithoutCache);
    auto chosen = co_await std::move(choosing);
    // An error from the choice itself is returned unchanged, not as PKCS11Exception.
    if (!chosen) co_return chosen.error();
    request.pin = text_of(chosen->pin);
    auto authenticating = h_auth(std::move(request), token);
    co_return co_await std::move(authenticating);
}

}  // namespace vrk::modules::frames
