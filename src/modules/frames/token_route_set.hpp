// The token route set: a card token module is its descriptor (CardModule,
// card_route.hpp) and its rows (TokenRows, one field per standard row);
// frames::token_routes makes its routes. A PKCS#11 vendor's rows are TokenRows
// too (pkcs11_frame.hpp), made by the same builder. Method, path and route name
// of every row come from the standard rows (standard_rows.hpp); the module
// gives each row's step and, only where it differs, its own route name, its own
// registration order and its own path segment. A row the module does not give
// is not registered.
//
// The kinds of rows, each named like its route (route name = span name):
//   card_row<C, Step>   a card route (card_route.hpp): lookup, "using reader",
//                       the step, one count of C, the signed answer; read_row<R...>
//                       is the card-call row R (card_read.hpp; one per card
//                       generation) counted as a read, read_row_as<Answer, R...>
//                       its record wrapped in `Answer`;
//   pace_row<C, Step>   a card route whose card is reached over PACE: the step
//                       takes the request's `gen_api::PaceHeader` (extracted
//                       after the path, query and body: no usable header
//                       answers PaceLayerException before any lookup); in the
//                       handler's span DEBUG "Request Pace Info: Pin|Can" (never
//                       the secret), then the card route as card_row;
//   sign_row<Step, O>   the bulk-PIN signing core (token_signing.hpp); on the
//                       sign_raw row the data's digest is signed;
//   unsupported_read(text)   INFO with the text, NotSupported; no lookup, no count;
//                       unsupported_read_named(text) the same with "<module name>-<text>";
//   unsupported<Body>        once the body reads as `Body` (else JsonError),
//                       NotSupported without a line; `void`: no body is read;
//   info_row            the module's fixed ModuleInfo: {"module":{"name":...,
//                       "isHashedByToken":...},"infoType":"Token"}; no card access;
//   reset_bulk_pin_row  the bulk-PIN reset (token_signing.hpp);
//   handler_row(make)   a handler whose factory knows its module (the PKCS#11 rows).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/log.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/standard_rows.hpp"
#include "modules/frames/token_signing.hpp"

namespace vrk::modules::frames {

// The module's information record.
commons::ModuleInfo token_info(const CardModule& module);

constexpr std::string_view log_target(const CardModule& module) { return module.target; }

// ---- the rows ----------------------------------------------------------------------

struct RowStep;

// What a row's handler is made for: the module, the row and its kind (none:
// a route of the module's own, with_routes).
struct RowMaking {
    const CardModule& module;
    const RowStep& row;
    std::optional<TokenRow> kind;
};
using RowFactory = http::Handler (*)(gen_api::AppDataHandle, const gen_api::RouteInfo&, const RowMaking&);

// One row of a module's route set.
struct RowStep {
    // Makes the row's handler for the module (a card module's rows).
    RowFactory make = nullptr;
    // Or makes it without the module record (handler_row).
    gen_api::HandlerFactory handler = nullptr;
    // The INFO text of an unsupported read.
    std::string_view text{};
    // The route name, where the module's is not the standard one.
    std::string_view name{};
    // Whether the module has the row (a function's address is not compared
    // at compile time: some builds do not take that as a constant).
    bool given = false;
    // Whether `handler` makes the handler.
    bool by_handler = false;

    // The same row under the module's own route name.
    constexpr RowStep named(std::string_view own) const {
        RowStep row = *this;
        row.name = own;
        return row;
    }
};

namespace detail {

// The before-lookup step of a PACE row: the kind line, from the PaceHeader
// among the row's extracted records.
struct PaceKindLine {
    template <class... Args>
    void operator()(std::string_view target, const Args&... args) const {
        (log_if_pace(target, args), ...);
    }

private:
    template <class A>
    static void log_if_pace(std::string_view target, const A& arg) {
        if constexpr (std::is_same_v<A, gen_api::PaceHeader>) log_pace_kind(target, arg);
    }
};

struct InfoHandler {
    const CardModule* module;
    boost::asio::awaitable<Result<commons::ModuleInfo>> operator()(
        gen_api::Ctx&, gen_api::Path<gen_api::ReaderIdSelector>) const {
        co_return token_info(*module);
    }
};

// A read the module does not offer: INFO `text` under `target`, NotSupported;
// with `checks_reader_id` a reader id that breaks its rule (1 to 10000
// characters) answers InvalidInput first, without the line.
struct UnsupportedRead {
    std::string_view target;
    std::string_view text;
    bool checks_reader_id = false;

    boost::asio::awaitable<Result<void>> operator()(gen_api::Ctx&,
                                                    gen_api::Path<gen_api::ReaderIdSelector> path) const {
        if (checks_reader_id && !gen_api::validate(path.value).passed()) co_return VRKError::InvalidInput;
        log::event(target, log::Level::Info, text);
        co_return VRKError::NotSupported;
    }
};

// The same under the module's name: INFO "<module name>-<text>", NotSupported.
struct NamedUnsupportedRead {
    std::string_view target;
    std::string text;

    boost::asio::awaitable<Result<void>> operator()(gen_api::Ctx&, gen_api::Path<gen_api::ReaderIdSelector>) const {
        log::event(target, log::Level::Info, text);
        co_return VRKError::NotSupported;
    }
};

template <Counted C, auto Step, auto Before, auto After>
http::Handler make_card_row(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const RowMaking& row) {
    return card_handler<C, Step, Before, After>(std::move(app), info, row.module);
}

template <auto Step, const SignOptions& O>
http::Handler make_sign_row(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const RowMaking& row) {
    const SignInput input = row.kind == TokenRow::sign_raw ? SignInput::raw_data : SignInput::digest;
    return sign_handler<Step, O>(std::move(app), info, row.module, input);
}

inline http::Handler make_unsupported_read(gen_api::AppDataHandle app, const gen_api::RouteInfo& info,
                                           const RowMaking& row) {
    return gen_api::handler(std::move(app), info, UnsupportedRead{row.module.target, row.row.text});
}

inline http::Handler make_named_unsupported_read(gen_api::AppDataHandle app, const gen_api::RouteInfo& info,
                                                 const RowMaking& row) {
    std::string text = std::string(row.module.name) + "-" + std::string(row.row.text);
    return gen_api::handler(std::move(app), info, NamedUnsupportedRead{row.module.target, std::move(text)});
}

template <class Body>
http::Handler make_unsupported_row(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const RowMaking&) {
    return make_unsupported_handler<Body>(std::move(app), info);
}

inline http::Handler make_info(gen_api::AppDataHandle app, const gen_api::RouteInfo& info, const RowMaking& row) {
    return gen_api::handler(std::move(app), info, InfoHandler{&row.module});
}

inline http::Handler make_reset_bulk_pin(gen_api::AppDataHandle app, const gen_api::RouteInfo& info,
                                         const RowMaking&) {
    return gen_api::detail::make_handler<&reset_bulk_pin>(std::move(app), info);
}

}  // namespace detail

// A card row: `Step`, `Before` and `After` as card_route takes them.
template <Counted C, auto Step, auto Before = nullptr, auto After = nullptr>
inline constexpr RowStep card_row{.make = &detail::make_card_row<C, Step, Before, After>, .given = true};

// The card-call row `Read` as a counted read; for a card with generations one
// row per generation (read_step).
template <const auto&... Reads>
inline constexpr RowStep read_row = card_row<Counted::read, &read_step<Reads...>>;

// The same, the record answered as `Answer{record}` (read_step_as).
template <class Answer, const auto&... Reads>
inline constexpr RowStep read_row_as = card_row<Counted::read, &read_step_as<Answer, Reads...>>;

// A card row reached over PACE (see above).
template <Counted C, auto Step>
inline constexpr RowStep pace_row = card_row<C, Step, detail::PaceKindLine{}>;

// A signing row; `Step` a SignStep or a SignatureStep.
template <auto Step, const SignOptions& O = kCardCheckedSigning>
inline constexpr RowStep sign_row{.make = &detail::make_sign_row<Step, O>, .given = true};

// A read the module's cards do not offer: INFO `text`, NotSupported.
constexpr RowStep unsupported_read(std::string_view text) {
    return RowStep{.make = &detail::make_unsupported_read, .text = text, .given = true};
}

// The same, the text under the module's name: INFO "<module name>-<text>".
constexpr RowStep unsupported_read_named(std::string_view text) {
    return RowStep{.make = &detail::make_named_unsupported_read, .text = text, .given = true};
}

// A row the module registers but does not support: NotSupported once the body
// reads as `Body`, without a line; `void`: no body is read.
template <class Body>
inline constexpr RowStep unsupported{.make = &detail::make_unsupported_row<Body>, .given = true};

inline constexpr RowStep info_row{.make = &detail::make_info, .given = true};
inline constexpr RowStep reset_bulk_pin_row{.make = &detail::make_reset_bulk_pin, .given = true};

// A row whose handler factory needs no module record: it is made for its module already.
constexpr RowStep handler_row(gen_api::HandlerFactory make) {
    return RowStep{.handler = make, .given = true, .by_handler = true};
}

// ---- the route set -------------------------------------------------------------------

// The standard registration order: TokenRow's.
inline constexpr auto kStandardOrder = [] {
    std::array<TokenRow, kTokenRowCount> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<TokenRow>(i);
    return order;
}();

// A module's rows, one field per standard row named like its kind, in the
// standard order (detail::row_field pairs each kind with its field).
struct TokenRows {
    RowStep all_data{};
    RowStep address{};
    RowStep picture{};
    RowStep biometric{};
    RowStep info{};
    RowStep version{};
    RowStep reset_bulk_pin{};
    RowStep authentication{};
    RowStep non_repudiation{};
    RowStep issuer{};
    RowStep root{};
    RowStep intermediate{};
    RowStep encryption{};
    RowStep cert_list{};
    RowStep verify_pin{};
    RowStep sign{};
    RowStep sign_raw{};
    RowStep validate{};
    RowStep authenticate{};
    RowStep supported_algorithms{};
    RowStep change_pin{};
    RowStep reset_pin{};
    RowStep pin_counter{};
    // The module's registration order, where it is not the standard one: each
    // of its rows once, no other. Empty: the standard order.
    std::span<const TokenRow> order{};
    // The path segment, where it is not the module's name.
    std::string_view path_name{};

    // These rows with every row `changes` gives in place of this one's, and
    // its order and path segment where it names them.
    constexpr TokenRows amended(const TokenRows& changes) const;
};

namespace detail {
// The field of each kind.
constexpr RowStep TokenRows::*row_field(TokenRow kind) {
    switch (kind) {
        case TokenRow::all_data: return &TokenRows::all_data;
        case TokenRow::address: return &TokenRows::address;
        case TokenRow::picture: return &TokenRows::picture;
        case TokenRow::biometric: return &TokenRows::biometric;
        case TokenRow::info: return &TokenRows::info;
        case TokenRow::version: return &TokenRows::version;
        case TokenRow::reset_bulk_pin: return &TokenRows::reset_bulk_pin;
        case TokenRow::authentication: return &TokenRows::authentication;
        case TokenRow::non_repudiation: return &TokenRows::non_repudiation;
        case TokenRow::issuer: return &TokenRows::issuer;
        case TokenRow::root: return &TokenRows::root;
        case TokenRow::intermediate: return &TokenRows::intermediate;
        case TokenRow::encryption: return &TokenRows::encryption;
        case TokenRow::cert_list: return &TokenRows::cert_list;
        case TokenRow::verify_pin: return &TokenRows::verify_pin;
        case TokenRow::sign: return &TokenRows::sign;
        case TokenRow::sign_raw: return &TokenRows::sign_raw;
        case TokenRow::validate: return &TokenRows::validate;
        case TokenRow::authenticate: return &TokenRows::authenticate;
        case TokenRow::supported_algorithms: return &TokenRows::supported_algorithms;
        case TokenRow::change_pin: return &TokenRows::change_pin;
        case TokenRow::reset_pin: return &TokenRows::reset_pin;
        case TokenRow::pin_counter: return &TokenRows::pin_counter;
    }
    return nullptr;
}
static_assert(
    [] {
        for (std::size_t i = 0; i < kTokenRowCount; ++i) {
            if (row_field(TokenRow(i)) == nullptr) return false;
            for (std::size_t j = 0; j < i; ++j) {
                if (row_field(TokenRow(i)) == row_field(TokenRow(j))) return false;
            }
        }
        return true;
    }(),
    "each standard row has its own field");
}  // namespace detail

constexpr const RowStep& row_of(const TokenRows& rows, TokenRow kind) {
    return rows.*detail::row_field(kind);
}
constexpr RowStep& row_of(TokenRows& rows, TokenRow kind) {
    return rows.*detail::row_field(kind);
}

constexpr TokenRows TokenRows::amended(const TokenRows& changes) const {
    TokenRows rows = *this;
    for (std::size_t k = 0; k < kTokenRowCount; ++k) {
        const auto kind = static_cast<TokenRow>(k);
        if (row_of(changes, kind).given) row_of(rows, kind) = row_of(changes, kind);
    }
    if (!changes.order.empty()) rows.order = changes.order;
    if (!changes.path_name.empty()) rows.path_name = changes.path_name;
    return rows;
}

namespace detail {

// Whether the order registers every row the module gives exactly once and,
// when it is the module's own, names no row the module does not give.
constexpr bool order_fits(const TokenRows& rows) {
    const bool own = !rows.order.empty();
    const std::span<const TokenRow> order = own ? rows.order : std::span<const TokenRow>(kStandardOrder);
    for (std::size_t k = 0; k < kTokenRowCount; ++k) {
        const auto kind = static_cast<TokenRow>(k);
        const auto times = std::count(order.begin(), order.end(), kind);
        const bool given = row_of(rows, kind).given;
        if (times > 1 || (given && times != 1) || (own && !given && times != 0)) return false;
    }
    return true;
}

template <const auto& M, const TokenRows& R>
struct TokenRouteSet {
    static_assert(order_fits(R), "a module's own order lists each of its rows once and no other");
    static constexpr std::string_view kPathName = R.path_name.empty() ? M.name : R.path_name;
    static constexpr std::span<const TokenRow> kOrder =
        R.order.empty() ? std::span<const TokenRow>(kStandardOrder) : R.order;

    static constexpr std::size_t kCount = static_cast<std::size_t>(
        std::count_if(kOrder.begin(), kOrder.end(), [](TokenRow kind) { return row_of(R, kind).given; }));
    static constexpr std::array<TokenRow, kCount> kKinds = [] {
        std::array<TokenRow, kCount> kinds{};
        std::copy_if(kOrder.begin(), kOrder.end(), kinds.begin(), [](TokenRow kind) { return row_of(R, kind).given; });
        return kinds;
    }();

    template <TokenRow K>
    struct Row {
        static constexpr StandardRow kStandard = standard_row(K);
        static constexpr auto kPath =
            token_path_text<token_path_size(kPathName, kStandard.tail)>(kPathName, kStandard.tail);

        static http::Handler make(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
            static_assert(std::is_same_v<std::remove_cvref_t<decltype(M)>, CardModule>,
                          "only a card module's rows are made for its module record");
            const RowStep& row = row_of(R, K);
            return row.make(std::move(app), info, RowMaking{M, row, K});
        }

        static constexpr gen_api::HandlerFactory factory() {
            if constexpr (row_of(R, K).by_handler) {
                return row_of(R, K).handler;
            } else {
                return &make;
            }
        }

        static constexpr gen_api::Route route() {
            const std::string_view own = row_of(R, K).name;
            return gen_api::Route{kStandard.method, std::string_view(kPath.data(), kPath.size()),
                                  own.empty() ? kStandard.name : own, factory()};
        }
    };

    template <std::size_t... I>
    static constexpr std::array<gen_api::Route, kCount> routes(std::index_sequence<I...>) {
        return {Row<kKinds[I]>::route()...};
    }
};

}  // namespace detail

// The routes of a token module (a CardModule or a Pkcs11Descriptor), in its
// registration order.
template <const auto& M, const TokenRows& R>
constexpr auto token_routes() {
    using Set = detail::TokenRouteSet<M, R>;
    return Set::routes(std::make_index_sequence<Set::kCount>{});
}

// A route of a token module beyond the standard rows: its method, its path
// below the module's "/modules/<name>/apps/token/" (the route set's path
// segment), its route name (and span name) and its row, of any kind above
// (a sign_row signs the digest):
//
//     inline constexpr frames::TokenRoute kCounter{"GET", "readers/{reader_id}/counter", "read_counter",
//                                                  frames::read_row<kCounterRead>};
//     constexpr auto kRoutes = frames::with_routes<kDemo, kRows, kCounter>();
struct TokenRoute {
    std::string_view method;
    std::string_view tail;
    std::string_view name;
    RowStep row;
};

namespace detail {
template <const auto& M, const TokenRows& R, const TokenRoute& X>
struct OwnRoute {
    static constexpr std::string_view kPathName = TokenRouteSet<M, R>::kPathName;
    static constexpr auto kPath = token_path_text<token_path_size(kPathName, X.tail)>(kPathName, X.tail);

    static http::Handler make(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(M)>, CardModule>,
                      "only a card module's rows are made for its module record");
        return X.row.make(std::move(app), info, RowMaking{M, X.row, std::nullopt});
    }

    static constexpr gen_api::Route route() {
        static_assert(X.row.given, "a route of the module's own has a row");
        gen_api::HandlerFactory factory = &make;
        if constexpr (X.row.by_handler) factory = X.row.handler;
        return gen_api::Route{X.method, std::string_view(kPath.data(), kPath.size()), X.name, factory};
    }
};

template <std::size_t N, std::size_t... I, class... Own>
constexpr std::array<gen_api::Route, N + sizeof...(Own)> joined(const std::array<gen_api::Route, N>& standard,
                                                               std::index_sequence<I...>, Own... own) {
    return {standard[I]..., own...};
}
}  // namespace detail

// The routes of a token module: its standard rows in its registration order
// (token_routes), then its own routes `Own` in their order.
template <const auto& M, const TokenRows& R, const TokenRoute&... Own>
constexpr auto with_routes() {
    constexpr auto standard = token_routes<M, R>();
    return detail::joined(standard, std::make_index_sequence<standard.size()>{},
                          detail::OwnRoute<M, R, Own>::route()...);
}

// ---- single handlers ------------------------------------------------------------

namespace detail {
template <const auto& M, const std::string_view& Text, bool ChecksReaderId>
http::Handler make_unsupported_read_route(gen_api::AppDataHandle app, const gen_api::RouteInfo& info) {
    return gen_api::handler(std::move(app), info, UnsupportedRead{log_target(M), Text, ChecksReaderId});
}
}  // namespace detail

// A read the module's cards do not offer: INFO `Text`, NotSupported. With
// `ChecksReaderId` a reader id that breaks its rule answers InvalidInput
// first, without the line. `M` is any module descriptor that has a `log_target`.
template <const auto& M, const std::string_view& Text, bool ChecksReaderId = false>
inline constexpr gen_api::HandlerFactory unsupported_read_handler =
    &detail::make_unsupported_read_route<M, Text, ChecksReaderId>;

}  // namespace vrk::modules::frames
