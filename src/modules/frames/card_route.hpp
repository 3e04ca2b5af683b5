// The card route frame: a card module is a descriptor and a table of rows.
//
//     constexpr frames::CardModule kBeid{.name = "beid", .target = kTarget, .generation = &beid::generation_of};
//
//     awaitable<Result<AddressData>> address(const frames::CardCall& card);
//
//     constexpr gen_api::Route kRoutes[] = {
//         frames::card_route<kBeid, frames::Counted::read, address>(
//             "GET", "/modules/beid/readers/{reader_id}/address", "read_address"),
//     };
//     constexpr gen_api::Module kModule = frames::card_module(kBeid, kRoutes);
//
// A token module's rows come from its route set instead (token_route_set.hpp); its
// card rows run this same frame.
//
// A row is the method, the path (with a `{reader_id}` segment), the handler
// name (route name and span name), the use case it counts, its card step and,
// through the step's result type, the record it answers. Every request of a
// row runs, in this order:
//   1. extraction of the path's reader id and of the step's own records
//      (Query<...>, Json<...>), by the route frame (gen_api/route.hpp);
//   2. the span named like the handler, under the module's target;
//      then the row's `before_lookup(const Args&...)` (or
//      `before_lookup(target, const Args&...)`, given the module's target),
//      when it has one; one that returns Result<void> checks the request, its
//      error is the answer;
//   3. the module's reader lookup (find_module_card: the descriptor's rule, ATR
//      and card generation); its error is the answer;
//   4. INFO "using reader:<id> with ATR:<atr>" under the module's target, or
//      the row's own `line(target, id, atr, const Args&...)` when it has one;
//      neither when the lookup served a card without ATR;
//   5./6. the card step with the card and the step's records; its error is the
//      answer and nothing is counted;
//   7. the usage counter of the row's use case for the module (headers of the
//      request, the user folder); its error is the answer, the data dropped;
//      then the row's `after_count(const T&)`, awaited, when it has one;
//   8. the signed 200 envelope of the step's record.
// An exception anywhere is answered by the route frame with the row's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/open_card.hpp"

namespace vrk::modules::frames {

// The card found in the addressed reader.
struct CardInReader {
    std::string atr;             // exactly as the card-access service sent it
    std::size_t generation = 0;  // the module's own numbering of its card kinds
    // False for a card whose ATR the service did not send, when the module's
    // lookup serves it without a line: the "using reader" line is then not written.
    bool atr_known = true;
};

// A card module's descriptor: what the frames need to know of the module.
struct CardModule {
    // The name of the loaded-module list and of the usage counters; a token
    // module's path segment too, unless its route set names another.
    std::string_view name;
    // The log target of the handlers' spans and of the "using reader" line.
    std::string_view target;
    // What the frame answers for the reader it finds (open_card.hpp): by
    // default an unlisted reader and an empty one ReaderError, a card without
    // ATR served with an empty ATR.
    CardLookup lookup{};
    // The card's generation from its ATR (CardInReader::generation); absent: 0.
    std::size_t (*generation)(std::string_view atr) = nullptr;
    // The lookup runs in the span "get_atr_from_reader" under the module's target.
    bool lookup_span = true;
    // A card served without ATR gets the "using reader" line all the same,
    // with an empty ATR.
    bool line_without_atr = false;
    // A token module's "isHashedByToken" in its information record.
    bool is_hashed_by_token = false;
    // A sign reply carrying `success` but no `data` answers "data":"" (true)
    // or no "data" key (false) (token_service.hpp).
    bool empty_signature = false;
    // The span of the verifyPin call (verify_pin.hpp).
    std::string_view verify_call_span = "g_verify_global_pin";
};

// What the card steps written once over a module (token_service.hpp,
// verify_pin.hpp, the payment steps) read of its descriptor. A module's traits
// add its typed methods:
//
//     struct Jcop : frames::CardTraits<kJcop> {
//         using M = mod_grpc::methods::jcop::G_Jcop_Service;   // M::sign, ...
//     };
template <const CardModule& D>
struct CardTraits {
    static constexpr const CardModule& kDescriptor = D;
    static constexpr std::string_view kName = D.name;
    static constexpr std::string_view kTarget = D.target;
    static constexpr bool kSpans = D.lookup_span;
    static constexpr bool kEmptySignature = D.empty_signature;
    static constexpr std::string_view kVerifyCallSpan = D.verify_call_span;
};

// The module's lookup: the reader and its card (find_card), judged by the
// module's rule, the generation chosen; a listing that fails answers its own
// error (SandboxConnectionError, ReaderError).
boost::asio::awaitable<Result<CardInReader>> find_module_card(const CardModule& module, std::string target,
                                                              std::string reader_id);

// The use case a row counts after a successful card step.
enum class Counted { none, read, verify_pin, sign, authenticate, reset_pin, update_pin };

// What a card step receives about the request and its card.
struct CardCall {
    gen_api::Ctx& ctx;
    const std::string& reader_id;
    const std::string& atr;
    std::size_t generation;
    // The card-access service address.
    const std::string& target;
};

// Counts one use of `counted` for the module.
boost::asio::awaitable<Result<void>> count_use(Counted counted, const http::Request& request, std::string module,
                                               std::filesystem::path user_folder);

// Logs the frame's "using reader" line.
void log_using_reader(std::string_view target, std::string_view reader_id, std::string_view atr);

namespace detail {

template <class F>
struct StepTraits;
template <class T, class... Args>
struct StepTraits<boost::asio::awaitable<Result<T>> (*)(const CardCall&, Args...)> {
    using record = T;
    template <template <class...> class H>
    using bind = H<T, Args...>;
};

// The handler of a card row: the steps above for the module it is made for.
template <Counted C, auto Step, auto Before, auto After, auto Line>
struct CardHandlerOf {
    template <class T, class... Args>
    struct Handler {
        const CardModule* module;

        boost::asio::awaitable<Result<T>> operator()(gen_api::Ctx& ctx,
                                                     gen_api::Path<gen_api::ReaderIdSelector> path,
                                                     Args... args) const {
            const CardModule& m = *module;
            const std::string& reader_id = path.value.reader_id;
            if constexpr (!std::is_null_pointer_v<decltype(Before)>) {
                auto before = [&] {
                    if constexpr (std::is_invocable_v<decltype(Before), std::string_view, const Args&...>) {
                        return Before(m.target, std::as_const(args)...);
                    } else {
                        return Before(std::as_const(args)...);
                    }
                };
                if constexpr (std::is_void_v<decltype(before())>) {
                    before();
                } else {
                    // A check of the request: its error is the answer, before any lookup.
                    const Result<void> checked = before();
                    if (!checked) co_return checked.error();
                }
            }

            const std::string& target = ctx.app.app_state->grpc_url;
            auto looking = find_module_card(m, target, reader_id);
            auto card = co_await std::move(looking);
            if (!card) co_return card.error();
            if (card->atr_known) {
                if constexpr (std::is_null_pointer_v<decltype(Line)>) {
                    log_using_reader(m.target, reader_id, card->atr);
                } else {
                    Line(m.target, reader_id, card->atr, std::as_const(args)...);
                }
            }

            const CardCall call{ctx, reader_id, card->atr, card->generation, target};
            auto stepping = Step(call, std::move(args)...);
            auto result = co_await std::move(stepping);
            if (!result) co_return result.error();

            if constexpr (C != Counted::none) {
                auto counting = count_use(C, ctx.request, std::string(m.name), ctx.app.user_folder);
                auto counted = co_await std::move(counting);
                if (!counted) co_return counted.error();
            }
            if constexpr (!std::is_null_pointer_v<decltype(After)>) {
                auto after = After(std::as_const(*result));
                co_await std::move(after);
            }
            co_return result;
        }
    };
};

// The handler of a card row for `module`.
template <Counted C, auto Step, auto Before = nullptr, auto After = nullptr, auto Line = nullptr>
http::Handler card_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const CardModule& module) {
    using Handler = typename StepTraits<decltype(Step)>::template bind<
        CardHandlerOf<C, Step, Before, After, Line>::template Handler>;
    return gen_api::handler(std::move(app), info, Handler{&module});
}

template <const CardModule& M, Counted C, auto Step, auto Before, auto After, auto Line>
http::Handler make_card_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
    return card_handler<C, Step, Before, After, Line>(std::move(app), info, M);
}

}  // namespace detail

// One row of a card module's table. `Step` is
// `awaitable<Result<T>> (*)(const CardCall&, Args...)`, Args the extracted
// records it takes; `Before` is nullptr, `void (*)(const Args&...)` or
// `Result<void> (*)(const Args&...)`, either may take the module's target
// (std::string_view) first; `After` nullptr or
// `awaitable<void> (*)(const T&)`; `Line` nullptr or
// `void (*)(std::string_view target, std::string_view reader_id,
// std::string_view atr, const Args&...)`.
template <const CardModule& M, Counted C, auto Step, auto Before = nullptr, auto After = nullptr,
          auto Line = nullptr>
constexpr gen_api::Route card_route(std::string_view method, std::string_view pattern, std::string_view name,
                                    VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::Route{method, pattern, name, &detail::make_card_handler<M, C, Step, Before, After, Line>,
                          on_exception, false};
}

// The module of a card module's descriptor and rows, inside "/v3".
constexpr gen_api::Module card_module(const CardModule& module, std::span<const gen_api::Route> routes) {
    return gen_api::Module{module.name, module.target, gen_api::Mount::v3, routes};
}

}  // namespace vrk::modules::frames
