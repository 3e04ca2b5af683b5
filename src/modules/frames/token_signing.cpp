/*
 * Takes a signing request from its extracted body to the signed answer, and empties the cached PIN
 * on request. sign_route_handler prepares the request, turning raw data into a digest and readying
 * its PIN; post_sign_handler then picks the sign_core that fits the type of the module's step.
 * sign_core packs the request into a CardSigning and gives it to detail::bulk_pin_sign, together
 * with the module's reader lookup and card step. Preparation has to come first, since
 * post_sign_handler passes request.data on as it stands. Signing and reset_bulk_pin share the
 * app's bulk-PIN cache and its lock.
 */
#include "modules/frames/token_signing.hpp"

#include <variant>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "gen_api/response.hpp"
#include "modules/frames/sign_core.hpp"
#include "security/device_keys.hpp"

namespace vrk::modules::frames {

namespace {

// Both alternatives of AnySignStep have this shape: T is std::optional<std::string> for a SignStep
// and commons::SignatureDataResponse for a SignatureStep.
template <class T>
using StepOf = boost::asio::awaitable<PinOutcome<T>> (*)(const CardCall&, gen_api::SignRequest,
                                                         std::optional<core::SecretString>, std::optional<bool>);

// A card module's part of a signing request (see sign_core.hpp): the module's
// reader lookup and its "using reader" line, then its sign step on the card.
template <class T>
struct CardSigning : detail::SigningRequest<CardModule> {
    using Found = CardInReader;

    StepOf<T> step;

    boost::asio::awaitable<Result<CardInReader>> look_up() {
        auto looking = find_module_card(module, ctx.app.app_state->grpc_url, reader_id);
        Result<CardInReader> card = co_await std::move(looking);
        if (card && card->atr_known) log_using_reader(module.target, reader_id, card->atr);
        co_return card;
    }

    boost::asio::awaitable<PinOutcome<T>> sign(CardInReader& card, std::optional<core::SecretString> cached_pin) {
        const CardCall call{ctx, reader_id, card.atr, card.generation, ctx.app.app_state->grpc_url};
        // Moves the request out of this object, so sign can run only once per CardSigning.
        auto signing = step(call, std::move(request), std::move(cached_pin), bulk);
        co_return co_await std::move(signing);
    }
};

template <class T>
boost::asio::awaitable<Result<gen_api::Raw>> sign_core(const CardModule& module, StepOf<T> step, gen_api::Ctx& ctx,
                                                       std::string reader_id, gen_api::SignRequest request,
                                                       std::optional<bool> bulk, const SignOptions& options) {
    log::Span span(module.target, "post_sign_handler");
    CardSigning<T> signing{{ctx, module, std::move(reader_id), std::move(request), bulk}, step};
    // signing and span live in this coroutine's frame, so they last until the co_await below has
    // finished the core.
    auto core = detail::bulk_pin_sign(ctx, signing, bulk, options);
    co_return co_await std::move(core);
}

// The raw data's digest in place of the data (strict base64 first:
// DecodingError), then the PIN preparation.
boost::asio::awaitable<Result<gen_api::SignRequest>> prepare_sign_request(SignInput input, gen_api::Ctx& ctx,
                                                                          gen_api::SignRequest request) {
    if (input == SignInput::raw_data) {
        std::optional<std::string> bytes = base64::decode(request.data);
        // Bad base64 ends the request here, before the PIN is prepared and before the lock or the
        // card is touched.
        if (!bytes) co_return VRKError::DecodingError;
        request.data = security::base64_encode_and_digest_data(request.algorithm, *bytes);
    }
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::SignRequest prepared = co_await std::move(preparing);
    co_return prepared;
}

}  // namespace

boost::asio::awaitable<Result<gen_api::Raw>> post_sign_handler(const CardModule& module, AnySignStep step,
                                                               gen_api::Ctx& ctx, std::string reader_id,
                                                               gen_api::SignRequest request,
                                                               std::optional<bool> bulk, const SignOptions& options) {
    auto signing = std::visit(
        [&](auto one_step) {
            // Only the held alternative is visited, so the moves happen once. The moved values
            // become sign_core's own parameters and outlive this lambda, while module, ctx and
            // options stay references that must live until the co_await ends.
            return sign_core(module, one_step, ctx, std::move(reader_id), std::move(request), bulk, options);
        },
        step);
    co_return co_await std::move(signing);
}

boost::asio::awaitable<Result<gen_api::Raw>> sign_route_handler(const CardModule& module, AnySignStep step,
                                                                SignInput input, gen_api::Ctx& ctx,
                                                                std::string reader_id,
                                                                gen_api::SignRequest request,
                                                                std::optional<bool> bulk, const SignOptions& options) {
    auto preparing = prepare_sign_request(input, ctx, std::move(request));
    Result<gen_api::SignRequest> prepared = co_await std::move(preparing);
    // Returns before post_sign_handler, so a request that fails here leaves the cached PIN as it
    // was, even with bulk false.
    if (!prepared) co_return prepared.error();
    auto signing = post_sign_handler(module, step, ctx, std::move(reader_id), std::move(*prepared), bulk, options);
    co_return co_await std::move(signing);
}

boost::asio::awaitable<Result<gen_api::Raw>> reset_bulk_pin(gen_api::Ctx& ctx) {
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);
    cache.clear();
    gen_api::Raw raw{gen_api::data_response(ctx.app.user_folder, true)};
    // Released only after the clear, so a signing request waiting for the lock finds no cached
    // PIN.
    cache.unlock();
    co_return raw;
}

}  // namespace vrk::modules::frames
