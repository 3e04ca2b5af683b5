/*
 * Runs a sign request against a card module and empties the cached bulk PIN on demand. A route
 * call first turns raw data into a digest if needed and prepares the PIN, then enters a signing
 * core shared by both kinds of step result. The core holds the bulk PIN lock from before the
 * cached PIN is read until the answer is built, so signs and resets that share this cache take
 * turns. Within it the order is fixed: reader lookup, card step, cache update, use count, answer.
 */
#include "modules/frames/token_routes.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/response.hpp"
#include "modules/frames/token_table.hpp"
#include "security/device_keys.hpp"

namespace vrk::modules::frames {

namespace {

// The answer record of a sign step's result.
commons::DataResponse answer_of(std::optional<std::string> signature) { return commons::DataResponse{std::move(signature)}; }
// Already a complete answer record, so it passes through; the overload is picked by the step's
// result type.
commons::SignatureDataResponse answer_of(commons::SignatureDataResponse signatures) { return signatures; }

template <class T>
using StepOf = boost::asio::awaitable<PinOutcome<T>> (*)(const CardCall&, gen_api::SignRequest,
                                                         std::optional<core::SecretString>, std::optional<bool>);

// T is what the step yields on success, and only the final answer_of call depends on it. The
// request's PIN must already be prepared, because nothing here decodes or decrypts it.
template <class T>
boost::asio::awaitable<Result<gen_api::Raw>> sign_core(const CardModule& module, StepOf<T> step, gen_api::Ctx& ctx,
                                                       std::string reader_id, gen_api::SignRequest request,
                                                       std::optional<bool> bulk, const SignOptions& options) {
    log::Span span(module.target, "post_sign_handler");
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);

    // Must come before offered_pin: an explicit false drops the cached PIN so this sign cannot be
    // offered it. An absent bulk leaves the cache as it is, just as true does.
    if (bulk.has_value() && !*bulk) cache.clear();
    // A PIN no card checked is offered only to modules whose card does not check it either.
    std::optional<core::SecretString> cached_copy = offered_pin(cache, options.card_checks_pin);
    // Only the presence of a PIN is logged, not its value.
    if (options.logs_cached_pin) {
        log::event(module.target, options.cached_pin_level, cached_copy ? "Cached pin: true" : "Cached pin: false");
    }
    // An unacceptable PACE header ends the request before the reader lookup and the card step. The
    // chosen value is used here just for the log.
    if (options.reached_over_pace) {
        Result<gen_api::PaceHeader> pace = gen_api::choose_pace_header(ctx.request);
        if (!pace) co_return pace.error();
        log_pace_kind(module.target, *pace);
    }

    const std::string& target = ctx.app.app_state->grpc_url;
    auto looking = module.lookup(target, reader_id);
    auto card = co_await std::move(looking);
    if (!card) co_return card.error();
    if (card->atr_known) log_using_reader(module.target, reader_id, card->atr);

    // The locals this is built from stay in the coroutine's frame until the step has finished.
    const CardCall call{ctx, reader_id, card->atr, card->generation, target};
    auto signing = step(call, std::move(request), std::move(cached_copy), bulk);
    PinOutcome<T> outcome = co_await std::move(signing);
    // Applied before the result is checked, because a failed sign can change the cache too: a
    // cached PIN the card refused has to be dropped even though the request ends in an error.
    apply_cache_update(cache, std::move(outcome.cache), options.card_checks_pin);
    if (!outcome.result) co_return outcome.result.error();

    // Only successful signs reach the count. If counting fails, its error is the answer and the
    // signature is not returned.
    auto counting = count_use(Counted::sign, ctx.request, std::string(module.name), ctx.app.user_folder);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();

    auto answer = answer_of(std::move(*outcome.result));
    gen_api::Raw raw{gen_api::data_response(ctx.app.user_folder, std::move(answer))};
    cache.unlock();
    co_return raw;
}

// The raw data's digest in place of the data (strict base64 first:
// DecodingError), then the PIN preparation.
boost::asio::awaitable<Result<gen_api::SignRequest>> prepare_sign_request(SignInput input, gen_api::Ctx& ctx,
                                                                          gen_api::SignRequest request) {
    // Other inputs keep their data unchanged. For raw data, "QUJD" decodes to the three bytes ABC,
    // and the digest is taken over those bytes, not over the base64 text.
    if (input == SignInput::raw_data) {
        std::optional<std::string> bytes = base64::decode(request.data);
        if (!bytes) co_return VRKError::DecodingError;
        request.data = security::base64_encode_and_digest_data(request.algorithm, *bytes);
    }
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::SignRequest prepared = co_await std::move(preparing);
    co_return prepared;
}

}  // namespace

// For steps yielding an optional signature text, such as token_service::sign_step; the text is
// wrapped in a DataResponse.
boost::asio::awaitable<Result<gen_api::Raw>> post_sign_handler(const CardModule& module, SignStep step,
                                                               gen_api::Ctx& ctx, std::string reader_id,
                                                               gen_api::SignRequest request,
                                                               std::optional<bool> bulk, const SignOptions& options) {
    auto signing = sign_core<std::optional<std::string>>(module, step, ctx, std::move(reader_id), std::move(request),
                                                         bulk, options);
    co_return co_await std::move(signing);
}

// For steps that yield a whole SignatureDataResponse, which becomes the answer as it stands.
boost::asio::awaitable<Result<gen_api::Raw>> post_sign_handler(const CardModule& module, SignatureStep step,
                                                               gen_api::Ctx& ctx, std::string reader_id,
                                                               gen_api::SignRequest request,
                                                               std::optional<bool> bulk, const SignOptions& options) {
    auto signing = sign_core<commons::SignatureDataResponse>(module, step, ctx, std::move(reader_id),
                                                             std::move(request), bulk, options);
    co_return co_await std::move(signing);
}

// Preparation finishes before the core asks for the bulk PIN lock, so undecodable data fails
// without waiting for another sign and without touching the cache.
boost::asio::awaitable<Result<gen_api::Raw>> sign_route_handler(const CardModule& module, SignStep step,
                                                                SignInput input, gen_api::Ctx& ctx,
                                                                std::string reader_id,
                                                                gen_api::SignRequest request,
                                                                std::optional<bool> bulk, const SignOptions& options) {
    auto preparing = prepare_sign_request(input, ctx, std::move(request));
    Result<gen_api::SignRequest> prepared = co_await std::move(preparing);
    if (!prepared) co_return prepared.error();
    auto signing = post_sign_handler(module, step, ctx, std::move(reader_id), std::move(*prepared), bulk, options);
    co_return co_await std::move(signing);
}

// Same path as the overload above; the step's type alone selects the matching post_sign_handler.
boost::asio::awaitable<Result<gen_api::Raw>> sign_route_handler(const CardModule& module, SignatureStep step,
                                                                SignInput input, gen_api::Ctx& ctx,
                                                                std::string reader_id,
                                                                gen_api::SignRequest request,
                                                                std::optional<bool> bulk, const SignOptions& options) {
    auto preparing = prepare_sign_request(input, ctx, std::move(request));
    Result<gen_api::SignRequest> prepared = co_await std::move(preparing);
    if (!prepared) co_return prepared.error();
    auto signing = post_sign_handler(module, step, ctx, std::move(reader_id), std::move(*prepared), bulk, options);
    co_return co_await std::move(signing);
}

// Takes the same lock as signing, so a sign in progress completes its cache update first and
// cannot put its PIN back after this clear. The answer is true whether or not a PIN was cached.
boost::asio::awaitable<Result<gen_api::Raw>> reset_bulk_pin(gen_api::Ctx& ctx) {
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);
    cache.clear();
    gen_api::Raw raw{gen_api::data_response(ctx.app.user_folder, true)};
    cache.unlock();
    co_return raw;
}

}  // namespace vrk::modules::frames
