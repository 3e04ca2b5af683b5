// The bulk-PIN signing core of every signing row: the card modules' (through
// post_sign_handler, token_signing.hpp) and the PKCS#11 modules' (pkcs11_sign,
// pkcs11_frame.hpp), and of the PKCS#11 modules' signature validation
// (pkcs11_validate), which shares the lock and the cache. Under the bulk-PIN
// lock, in this order:
//   - `bulk` false empties the cache;
//   - "Cached pin: true|false" at the module's level (never the PIN), unless
//     the module writes no such line;
//   - for a module reached over PACE, the request's PACE header is chosen
//     (none: PaceLayerException) and its kind logged;
//   - the module's lookup (a card in a reader, a token's slot); its error is
//     the answer;
//   - the module's sign step on a copy of the cached PIN;
//   - the cache updated as the step says (also after a failure); the step's
//     error is the answer;
//   - one SIGN count (staged while the step runs, see ds::StagedCount), and
//     meanwhile the signed answer built; the count's error is the answer;
//   - what the lookup holds let go, then the lock.
//
// A `Signing` is one request's module part, a SigningRequest (the log target
// and the counters' module name among its fields) with:
//     using Found = ...;                                   // what the lookup holds
//     awaitable<Result<Found>> look_up();
//     awaitable<PinOutcome<T>> sign(Found&, std::optional<core::SecretString> cached_pin);
// with T a signature text (optional or not), a SignatureDataResponse, or the
// verdict (bool) of a signature validation, answered {"valid": verdict}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/log.hpp"
#include "core/pool_job.hpp"
#include "ds/ds_utils.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/response.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/sign_options.hpp"
#include "modules/frames/token_pin.hpp"
#include "security/device_signer.hpp"

namespace vrk::modules::frames::detail {

// The answer record of a sign step's result.
inline commons::DataResponse answer_of(std::optional<std::string> signature) {
    return commons::DataResponse{std::move(signature)};
}
inline commons::DataResponse answer_of(std::string signature) { return commons::DataResponse{std::move(signature)}; }
inline commons::SignatureDataResponse answer_of(commons::SignatureDataResponse signatures) { return signatures; }
// A validation's verdict.
inline commons::ValidateSignatureResponse answer_of(bool valid) { return commons::ValidateSignatureResponse{valid}; }

// What every Signing holds of its request (a signature's or a validation's body).
template <class Module, class Request = gen_api::SignRequest>
struct SigningRequest {
    gen_api::Ctx& ctx;
    const Module& module;
    std::string reader_id;
    Request request;
    std::optional<bool> bulk;
    std::string_view target = module.target;
    std::string_view name = module.name;
};

template <class Signing>
boost::asio::awaitable<Result<gen_api::Raw>> bulk_pin_sign(gen_api::Ctx& ctx, Signing& signing,
                                                           std::optional<bool> bulk, const SignOptions& options) {
    auto locking = ctx.app.shared->lock_bulk_pin();
    gen_api::BulkPinGuard cache = co_await std::move(locking);

    if (bulk.has_value() && !*bulk) cache.clear();
    // A PIN no card checked is offered only to modules whose card does not check it either.
    std::optional<core::SecretString> cached_copy = offered_pin(cache, options.card_checks_pin);
    if (options.logs_cached_pin) {
        log::event(signing.target, options.cached_pin_level, cached_copy ? "Cached pin: true" : "Cached pin: false");
    }
    if (options.reached_over_pace) {
        Result<gen_api::PaceHeader> pace = gen_api::choose_pace_header(ctx.request);
        if (!pace) co_return pace.error();
        log_pace_kind(signing.target, *pace);
    }

    std::optional<typename Signing::Found> found;
    {
        auto looking = signing.look_up();
        auto looked = co_await std::move(looking);
        if (!looked) co_return looked.error();
        found.emplace(std::move(*looked));
    }

    // While the module signs, the count is staged on its own thread: the
    // store as the count leaves it, flushed to disk, so that counting after the
    // signature is a rename. Before the device key is first read (which logs
    // a line) nothing is staged, and the answer is signed after the count, so
    // that line keeps its place after the count's.
    const bool key_read = security::get_device_key() != nullptr;
    std::optional<core::PoolJob<ds::StagedCount>> staging;
    if (key_read) staging.emplace(ds::stage_counters_sign(ctx.request, std::string(signing.name), ctx.app.user_folder));
    auto signing_step = signing.sign(*found, std::move(cached_copy));
    auto outcome = co_await std::move(signing_step);
    apply_cache_update(cache, std::move(outcome.cache), options.card_checks_pin);
    // A staged count of a failed step is dropped with its job.
    if (!outcome.result) co_return outcome.result.error();
    ds::StagedCount staged;
    if (staging) {
        auto waiting = staging->outcome();
        staged = co_await std::move(waiting);
    }

    // The count runs on its own thread while the answer is signed here; its
    // error, when it fails, is the answer.
    core::PoolJob<Result<void>> counting =
        ds::start_counters_sign(ctx.request, std::string(signing.name), ctx.app.user_folder, std::move(staged));
    auto answer = answer_of(std::move(*outcome.result));
    std::optional<gen_api::Raw> raw;
    if (key_read) raw.emplace(gen_api::data_response(ctx.app.user_folder, std::move(answer)));
    auto waiting = counting.outcome();
    Result<void> counted = co_await std::move(waiting);
    if (!counted) co_return counted.error();
    if (!raw) raw.emplace(gen_api::data_response(ctx.app.user_folder, std::move(answer)));

    found.reset();
    cache.unlock();
    co_return std::move(*raw);
}

}  // namespace vrk::modules::frames::detail
