// The token frame's signing core, the unsupported row and the
// bulk-PIN reset. A token module's route set takes them as sign_row,
// unsupported<Body> and reset_bulk_pin_row (token_route_set.hpp); a card module's
// table as rows of their own:
//
//   sign_route<M, Step, SignInput::digest|raw_data>   the bulk-PIN signing core
//   unsupported_route<Body>                           NotSupported at once
//   reset_bulk_pin_route                              clears the cached PIN
//
// A signing row runs, in this order: extraction (path, body, query "bulk");
// the span named like the handler; the input's preparation (raw data: strict
// base64 decoding, DecodingError at once, then the digest the algorithm
// names); the PIN preparation; then post_sign_handler:
//   1. the span "post_sign_handler" under the module's target;
//   2. the bulk-PIN lock (waited for without blocking the worker, no time limit);
//   3. `bulk` false empties the cache;
//   4. DEBUG (or the module's level) "Cached pin: true|false" (never the PIN;
//      not for a module that does not log it);
//      for a module reached over PACE, its PACE header (SignOptions);
//   5. the module's reader lookup; its error is the answer;
//   6. INFO "using reader:<id> with ATR:<atr>" (not for a card served without ATR);
//   7. the module's sign step on a copy of the cached PIN;
//   8./9. the cache updated as the step says (also after a failure: a cached
//      PIN the card refused is wiped); the step's error is the answer;
//   10. one SIGN count; its error is the answer;
//   11. the signed answer {"data": <signature>} (or the step's own record)
//       built, then the lock released.
//
// The cache entry records whether a card checked its PIN. A module whose card
// signs without seeing the PIN (SignOptions::card_checks_pin false) stores its
// PIN as unchecked and takes any cached PIN; to every other module an
// unchecked PIN is an empty cache (not offered, "Cached pin: false"). Emptying
// the cache (`bulk` false, a reset) empties it for all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/log.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/sign_options.hpp"
#include "modules/frames/token_pin.hpp"

namespace vrk::modules::frames {

// A module's sign step: the prepared request, a copy of the cached PIN and the
// query's `bulk`; the signature text (absent: the reply carried none) and what
// happens to the cache.
using SignStep = boost::asio::awaitable<PinOutcome<std::optional<std::string>>> (*)(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

// A sign step that answers the whole signature record (card and reader
// signatures) instead of one text.
using SignatureStep = boost::asio::awaitable<PinOutcome<commons::SignatureDataResponse>> (*)(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

// What the page sends in `data`: the digest to sign, or the raw data whose
// digest is signed.
enum class SignInput { digest, raw_data };

// A module's step: a SignStep or a SignatureStep.
using AnySignStep = std::variant<SignStep, SignatureStep>;

// Steps 1 to 11 above, for a prepared request.
boost::asio::awaitable<Result<gen_api::Raw>> post_sign_handler(const CardModule& module, AnySignStep step,
                                                               gen_api::Ctx& ctx, std::string reader_id,
                                                               gen_api::SignRequest request,
                                                               std::optional<bool> bulk,
                                                               const SignOptions& options = kCardCheckedSigning);

// A signing row's whole handler: the input's preparation, then post_sign_handler.
boost::asio::awaitable<Result<gen_api::Raw>> sign_route_handler(const CardModule& module, AnySignStep step,
                                                                SignInput input, gen_api::Ctx& ctx,
                                                                std::string reader_id,
                                                                gen_api::SignRequest request,
                                                                std::optional<bool> bulk,
                                                                const SignOptions& options = kCardCheckedSigning);

// Empties the cached PIN under the bulk-PIN lock and answers the signed `true`,
// built while the lock is held.
boost::asio::awaitable<Result<gen_api::Raw>> reset_bulk_pin(gen_api::Ctx& ctx);

namespace detail {

// A signing row's handler for the module it is made for.
template <auto Step, const SignOptions& O>
struct SignHandler {
    const CardModule* module;
    SignInput input;

    boost::asio::awaitable<Result<gen_api::Raw>> operator()(gen_api::Ctx& ctx,
                                                            gen_api::Path<gen_api::ReaderIdSelector> path,
                                                            gen_api::Json<gen_api::SignRequest> body,
                                                            gen_api::Query<gen_api::BulkQuery> query) const {
        auto signing = sign_route_handler(*module, Step, input, ctx, std::move(path.value.reader_id),
                                          std::move(body.value), query.value.bulk, O);
        co_return co_await std::move(signing);
    }
};

template <auto Step, const SignOptions& O>
http::Handler sign_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const CardModule& module,
                           SignInput input) {
    return gen_api::handler(std::move(app), info, SignHandler<Step, O>{&module, input});
}

template <const CardModule& M, auto Step, SignInput In, const SignOptions& O>
http::Handler make_sign_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
    return sign_handler<Step, O>(std::move(app), info, M, In);
}

template <class Body>
struct UnsupportedHandler {
    boost::asio::awaitable<Result<void>> operator()(gen_api::Ctx&, gen_api::Path<gen_api::ReaderIdSelector>,
                                                    gen_api::Json<Body>) const {
        co_return VRKError::NotSupported;
    }
};

// A GET row: no body is read.
template <>
struct UnsupportedHandler<void> {
    boost::asio::awaitable<Result<void>> operator()(gen_api::Ctx&, gen_api::Path<gen_api::ReaderIdSelector>) const {
        co_return VRKError::NotSupported;
    }
};

template <class Body>
http::Handler make_unsupported_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
    return gen_api::handler(std::move(app), info, UnsupportedHandler<Body>{});
}

}  // namespace detail

// A signing row of module M; `Step` a SignStep or a SignatureStep.
template <const CardModule& M, auto Step, SignInput In, const SignOptions& O = kCardCheckedSigning>
constexpr gen_api::Route sign_route(std::string_view pattern, std::string_view name,
                                    VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::Route{"POST", pattern, name, &detail::make_sign_handler<M, Step, In, O>, on_exception, false};
}

// A row the module registers but does not support: once the body reads as
// `Body` (else JsonError), NotSupported, with no lookup, no log line, no count.
// `Body` void: no body is read (a GET row).
template <class Body>
constexpr gen_api::Route unsupported_route(std::string_view method, std::string_view pattern,
                                           std::string_view name,
                                           VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::Route{method, pattern, name, &detail::make_unsupported_handler<Body>, on_exception, false};
}

// The bulk-PIN reset row.
constexpr gen_api::Route reset_bulk_pin_route(std::string_view pattern, std::string_view name,
                                              VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::route<&reset_bulk_pin>("GET", pattern, name, on_exception);
}

}  // namespace vrk::modules::frames
