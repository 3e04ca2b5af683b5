#include "modules/frames/token_routes.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "gen_api/response.hpp"
#include "security/device_keys.hpp"

namespace vrk::modules::frames {

namespace {

void apply(gen_api::BulkPinGuard& cache, CacheUpdate update) {
    switch (update.action) {
        case CacheAction::leave:
            break;
        case CacheAction::empty:
            cache.clear();
            break;
        case CacheAction::replace:
            if (update.pin) {
                cache.replace(std::move(*update.pin));
            } else {
                cache.clear();
            }
            break;
    }
}

}  // namespace

boost::asio::awaitable<Result<gen_api::Raw>> post_sign_handler(const CardModule& module, SignStep step,
                                                               gen_api::Ctx& ctx, std::string reader_id,
                                                               gen_api::SignRequest request,
                                                               std::optional<bool> bulk) {
    log::Span span(module.target, "post_sign_handler");
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);

    if (bulk.has_value() && !*bulk) cache.clear();
    log::event(module.target, log::Level::Debug, cache.has_pin() ? "Cached pin: true" : "Cached pin: false");

    const std::string& target = ctx.app.app_state->grpc_url;
    auto looking = module.lookup(target, reader_id);
    auto card = co_await std::move(looking);
    if (!card) co_return card.error();
    log_using_reader(module.target, reader_id, card->atr);

    std::optional<core::SecretString> cached_copy;
    if (cache.has_pin()) cached_copy.emplace(cache.pin()->view());
    const CardCall call{ctx, reader_id, card->atr, card->generation, target};
    auto signing = step(call, std::move(request), std::move(cached_copy), bulk);
    PinOutcome<std::optional<std::string>> outcome = co_await std::move(signing);
    apply(cache, std::move(outcome.cache));
    if (!outcome.result) co_return outcome.result.error();

    auto counting = count_use(Counted::sign, ctx.request, std::string(module.name), ctx.app.user_folder);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();

    commons::DataResponse answer{std::move(*outcome.result)};
    gen_api::Raw raw{gen_api::data_response(ctx.app.user_folder, std::move(answer))};
    cache.unlock();
    co_return raw;
}

boost::asio::awaitable<Result<gen_api::Raw>> sign_route_handler(const CardModule& module, SignStep step,
                                                                SignInput input, gen_api::Ctx& ctx,
                                                                std::string reader_id,
                                                                gen_api::SignRequest request,
                                                                std::optional<bool> bulk) {
    if (input == SignInput::raw_data) {
        std::optional<std::string> bytes = base64::decode(request.data);
        if (!bytes) co_return VRKError::DecodingError;
        request.data = security::base64_encode_and_digest_data(request.algorithm, *bytes);
    }
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::SignRequest prepared = co_await std::move(preparing);
    auto signing = post_sign_handler(module, step, ctx, std::move(reader_id), std::move(prepared), bulk);
    co_return co_await std::move(signing);
}

boost::asio::awaitable<Result<gen_api::Raw>> reset_bulk_pin(gen_api::Ctx& ctx) {
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);
    cache.clear();
    gen_api::Raw raw{gen_api::data_response(ctx.app.user_folder, true)};
    cache.unlock();
    co_return raw;
}

}  // namespace vrk::modules::frames
