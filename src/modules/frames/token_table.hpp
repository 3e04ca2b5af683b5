// The token route template: a token module is a descriptor and a table of rows
// on the card route frame (card_route.hpp) and the token routes
// (token_routes.hpp).
//
//     constexpr frames::CardModule kCard{"luxid", kTarget, &lookup};
//     constexpr frames::TokenModule kToken{kCard, false};
//     constexpr std::string_view kNoAddress = "read-address unsupported";
//
//     constexpr gen_api::Route kRoutes[] = {
//         frames::pace_route<kToken, frames::Counted::read, biometric_step>(
//             "GET", ".../readers/{reader_id}/biometric", "read_biometric"),
//         frames::unsupported_read_route<kToken, kNoAddress>(
//             "GET", ".../readers/{reader_id}/address", "read_address"),
//         frames::info_route<kToken>("GET", ".../readers/{reader_id}/info", "read_token_info"),
//         frames::reset_bulk_pin_route(".../reset-bulk-pin", "get_reset_bulk_pin"),
//     };
//     constexpr gen_api::Module kModule = frames::token_module(kToken, kRoutes);
//
// The kinds of rows, each named like its handler (route name = span name):
//   pace_route        a card route whose card is reached over PACE: the step
//                     takes the request's `gen_api::PaceHeader` (extracted after
//                     the path, query and body: no usable header answers
//                     PaceLayerException before any lookup); in the handler's
//                     span DEBUG "Request Pace Info: Pin|Can" (never the
//                     secret), then the card route frame's lookup, card step,
//                     count and signed answer;
//   unsupported_read_route   INFO with the row's text, NotSupported; no header,
//                     no lookup, no count;
//   info_route        the module's fixed ModuleInfo: {"module":{"name":...,
//                     "isHashedByToken":...},"infoType":"Token"}; no card access;
//   reset_bulk_pin_route, sign_route (token_routes.hpp) as they are.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/log.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/token_routes.hpp"

namespace vrk::modules::frames {

struct TokenModule {
    // Name, log target and reader lookup.
    const CardModule& card;
    // The module's own "isHashedByToken" of its information record.
    bool hashed_by_token = false;
};

// The module's information record.
commons::ModuleInfo token_info(const TokenModule& module);

constexpr std::string_view log_target(const TokenModule& module) { return module.card.target; }

// DEBUG "Request Pace Info: Pin|Can" under the target.
void log_pace_kind(std::string_view target, const gen_api::PaceHeader& pace);

namespace detail {

// The card route's before-lookup step of a PACE row: the kind line, from the
// PaceHeader among the row's extracted records.
template <const CardModule& M>
struct PaceKindLine {
    template <class... Args>
    void operator()(const Args&... args) const {
        (log_if_pace(args), ...);
    }

private:
    template <class A>
    static void log_if_pace(const A& arg) {
        if constexpr (std::is_same_v<A, gen_api::PaceHeader>) log_pace_kind(M.target, arg);
    }
};

template <const TokenModule& M>
struct InfoHandler {
    boost::asio::awaitable<Result<commons::ModuleInfo>> operator()(
        gen_api::Ctx&, gen_api::Path<gen_api::ReaderIdSelector>) const {
        co_return token_info(M);
    }
};

template <const auto& M, const std::string_view& Text, bool ChecksReaderId>
struct UnsupportedReadHandler {
    boost::asio::awaitable<Result<void>> operator()(gen_api::Ctx&,
                                                    gen_api::Path<gen_api::ReaderIdSelector> path) const {
        if constexpr (ChecksReaderId) {
            if (!gen_api::validate(path.value).passed()) co_return VRKError::InvalidInput;
        }
        log::event(log_target(M), log::Level::Info, Text);
        co_return VRKError::NotSupported;
    }
};

template <class H>
http::Handler make_token_handler(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
    return gen_api::handler(std::move(app), info, H{});
}

}  // namespace detail

// A card row of module M reached over PACE (see above).
template <const TokenModule& M, Counted C, auto Step>
constexpr gen_api::Route pace_route(std::string_view method, std::string_view pattern, std::string_view name,
                                    VRKError on_exception = VRKError::VRKGenericError) {
    return card_route<M.card, C, Step, detail::PaceKindLine<M.card>{}>(method, pattern, name, on_exception);
}

// A read the module's cards do not offer: INFO `Text`, NotSupported. With
// `ChecksReaderId` a reader id that breaks its rule (1 to 10000 characters)
// answers InvalidInput first, without the line. `M` is any module descriptor
// that has a `log_target`.
template <const auto& M, const std::string_view& Text, bool ChecksReaderId = false>
constexpr gen_api::Route unsupported_read_route(std::string_view method, std::string_view pattern,
                                                std::string_view name,
                                                VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::Route{method, pattern, name,
                          &detail::make_token_handler<detail::UnsupportedReadHandler<M, Text, ChecksReaderId>>,
                          on_exception, false};
}

// The module's information record, for any reader id.
template <const TokenModule& M>
constexpr gen_api::Route info_route(std::string_view method, std::string_view pattern, std::string_view name,
                                    VRKError on_exception = VRKError::VRKGenericError) {
    return gen_api::Route{method, pattern, name, &detail::make_token_handler<detail::InfoHandler<M>>,
                          on_exception, false};
}

// The module of a token module's descriptor and rows, inside "/v3".
constexpr gen_api::Module token_module(const TokenModule& module, std::span<const gen_api::Route> routes) {
    return card_module(module.card, routes);
}

}  // namespace vrk::modules::frames
