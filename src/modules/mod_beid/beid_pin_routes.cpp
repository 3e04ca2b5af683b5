/*
 * Takes a PIN request from its route to the card operation of the card's generation. Verifying and
 * authenticating first have the request's PIN prepared; signing takes its request as handed over
 * and passes on the cached PIN and the bulk flag. Each step then gets the platform from the card's
 * app context, builds one operation and awaits it. `card` is a reference used across those awaits,
 * so the caller must keep it alive until the step has ended.
 */
#include "modules/mod_beid/beid_pin_routes.hpp"

#include "modules/mod_beid/beid.hpp"
#include "modules/mod_beid/beid_pin_card.hpp"
#include "modules/mod_beid/beid_pin_ops.hpp"

namespace vrk::modules::mod_beid {

namespace {

// Whatever is not 1.8 runs as 1.7 in the steps below.
bool is_18(const frames::CardCall& card) { return card.generation == beid::kGeneration18; }

}  // namespace

boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(
    const frames::CardCall& card, gen_api::Json<gen_api::VerifyPinRequest> body) {
    auto preparing = frames::prepare_pin(std::move(body.value), card.ctx.app.app_state->insecure,
                                         card.ctx.app.user_folder);
    gen_api::VerifyPinRequest request = co_await std::move(preparing);
    const frames::PinPlatform platform = frames::pin_platform(card.ctx.app);
    // Verifying never changes the cached PIN: the outcome's cache action is not looked at.
    auto verifying = is_18(card) ? verify_pin<Beid18>(std::move(request), card.reader_id, card.target, platform)
                                 : verify_pin<Beid17>(std::move(request), card.reader_id, card.target, platform);
    frames::PinOutcome<bool> outcome = co_await std::move(verifying);
    // This tests for an error, not for a wrong PIN: a result holding false passes and is answered
    // as "verified": false.
    if (!outcome.result) co_return outcome.result.error();
    co_return commons::VerifyPinResponse{*outcome.result};
}

boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const frames::CardCall& card, gen_api::Json<gen_api::AuthenticationRequest> body) {
    auto preparing = frames::prepare_pin(std::move(body.value), card.ctx.app.app_state->insecure,
                                         card.ctx.app.user_folder);
    gen_api::AuthenticationRequest request = co_await std::move(preparing);
    const frames::PinPlatform platform = frames::pin_platform(card.ctx.app);
    auto authenticating =
        is_18(card) ? authenticate<Beid18>(std::move(request), card.reader_id, card.target, platform)
                    : authenticate<Beid17>(std::move(request), card.reader_id, card.target, platform);
    Result<CardText> text = co_await std::move(authenticating);
    if (!text) co_return text.error();
    // `*text` may itself be an absent optional; it goes into the response as it is, and is not an
    // error.
    co_return commons::DataResponse{std::move(*text)};
}

boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const frames::CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk) {
    const frames::PinPlatform platform = frames::pin_platform(card.ctx.app);
    // The conditional evaluates one arm, so the request and the cached PIN are moved once although
    // both arms name them.
    auto signing = is_18(card) ? sign<Beid18>(std::move(request), card.reader_id, card.target, platform,
                                              std::move(cached_pin), bulk)
                               : sign<Beid17>(std::move(request), card.reader_id, card.target, platform,
                                              std::move(cached_pin), bulk);
    auto outcome = co_await std::move(signing);
    // The whole outcome goes back, errors included, because the caller also needs its cache
    // action.
    co_return outcome;
}

}  // namespace vrk::modules::mod_beid
