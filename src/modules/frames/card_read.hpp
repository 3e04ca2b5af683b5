// One card call as a row of data: its name (the name of its span too), the
// typed method it calls, the request it sends and the conversion of the reply.
// Reads, PIN verifications, signatures and authentications are all such rows.
// The frame runs the row and owns what every card call shares:
//
//   1. the span (the row's target and name);
//   2. the request, built from the reader id (and what else the caller
//      passes on); a builder's error is the answer, before any connection;
//   3. one call on a new connection, dropped after it; no connection, or a
//      call that fails (a status, no reply, a reply that breaks the decoding
//      rules), is SandboxConnectionError (or the row's own error);
//   4. the reply's GoError judged by the row's rule (go_error::ignore unless
//      the row names one, see mod_grpc/card_call.hpp);
//   5. the conversion of the reply: its Result, or its record when it cannot fail.
//
// Steps 4 and 5 are `reply_answer<Row>(reply)`, so a reply table is tested
// without a connection.
//
// A card with several generations has one row per generation, written once
// over the generation's traits; a route's step takes the row of the card's
// generation (`CardInReader::generation`, the first row for any other):
//
//     template <class G>
//     inline constexpr frames::CardRead kReadAddress{G::kTarget, "read_address", G::M::readAddress,
//                                                    frames::named_reader, to_address_data};
//
//     card_route<kBeid, Counted::read, &frames::read_step<kReadAddress<Beid17>, kReadAddress<Beid18>>>(...)
//     co_await frames::card_read<kReadAddress<Beid18>>(target, reader_id);   // outside a route
//
// A row whose request comes from the request body has a builder of its own,
// `(const std::string& reader_id, const Body&) -> Request`, and runs as
// `&frames::body_step<kRow, Body>`.
//
// A card reached over PACE takes the request's PACE secret: its builder takes
// `(reader_id, const gen_api::PaceInfo&)` (and the body after it), and the row
// runs as `&frames::pace_step<kRow>` (`&frames::pace_body_step<kRow, Body>`),
// which opens the secret off the worker first.
//
// What the caller passes on is moved into the builder, so a request taken by
// value hands its texts (a PIN among them) over to the request message. A
// builder that puts secrets into the request has `wipe(Request&)`, which the
// frame runs once the call is over, whatever it answered. The PIN, signing and
// authentication rows and their conversions are in pin_call.hpp.
//
// A call that names no reader (the printers, the signature pad) runs as
// `service_call<kRow>(target, extra...)`: its builder takes what the caller
// passes on alone (`empty_request` for a call without arguments). A row whose
// failed connection or call is an error of its own says so with
// `.failing_with(error)`.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"
#include "gen_api/pace.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::frames {

// ---- request builders ------------------------------------------------------------

// The reader request: the reader id, as it is, in field 1.
struct ReaderRequest {
    template <class Request>
    static Result<Request> make(const std::string& reader_id) {
        Request request;
        request.mutable_reader_id()->set_value(reader_id);
        return request;
    }
};
inline constexpr ReaderRequest reader_request{};

// The same, but an empty reader id is InvalidInput (a blank one is sent).
struct NamedReaderRequest {
    template <class Request>
    static Result<Request> make(const std::string& reader_id) {
        if (reader_id.empty()) return VRKError::InvalidInput;
        return ReaderRequest::make<Request>(reader_id);
    }
};
inline constexpr NamedReaderRequest named_reader{};

// The empty request of a call that takes no arguments (no reader either).
struct EmptyRequest {
    template <class Request>
    static Result<Request> make() {
        return Request{};
    }
};
inline constexpr EmptyRequest empty_request{};

namespace detail {
// The request of a row: `Build::make<Request>(args...)` for the builders
// above, else `build(args...)` (a module's own builder, returning the request
// or a Result of it); `args` are the reader id (none for a service call) and
// what the caller passes on, moved in.
template <class Request, class Build, class... Args>
Result<Request> build_request(const Build& build, Args&&... args) {
    if constexpr (requires { Build::template make<Request>(std::forward<Args>(args)...); }) {
        return Build::template make<Request>(std::forward<Args>(args)...);
    } else {
        return build(std::forward<Args>(args)...);
    }
}
}  // namespace detail

// ---- the row --------------------------------------------------------------------

template <class Request, class Reply, class Build, class Convert>
struct CardRead {
    using request_type = Request;
    using reply_type = Reply;

    // The log target and name of the call's span.
    std::string_view target;
    std::string_view name;
    const mod_grpc::Method<Request, Reply>& method;
    // Makes the request from the reader id and what the caller passes on
    // (detail::build_request).
    Build request;
    // `convert(const Reply&)` -> the record, or Result of it.
    Convert convert;
    mod_grpc::GoErrorRule go_error = mod_grpc::go_error::ignore;
    // The answer to a failed connection or call.
    VRKError failure = VRKError::SandboxConnectionError;

    constexpr CardRead(std::string_view target, std::string_view name, const mod_grpc::Method<Request, Reply>& method,
                       Build request, Convert convert, mod_grpc::GoErrorRule go_error = mod_grpc::go_error::ignore)
        : target(target), name(name), method(method), request(request), convert(convert), go_error(go_error) {}

    // The same row, its failed connection or call answered with `error`.
    constexpr CardRead failing_with(VRKError error) const {
        CardRead row = *this;
        row.failure = error;
        return row;
    }
};

namespace detail {
template <class T>
struct AsResult {
    using type = Result<T>;
};
template <class T, class E>
struct AsResult<Result<T, E>> {
    using type = Result<T, E>;
};
}  // namespace detail

// What a row answers: the Result of its conversion.
template <const auto& Row>
using CardReadResult = typename detail::AsResult<std::invoke_result_t<
    decltype(Row.convert), const typename std::remove_cvref_t<decltype(Row)>::reply_type&>>::type;

// The answer of a reply to the row: its GoError judged by the row's rule, then
// its conversion.
template <const auto& Row>
CardReadResult<Row> reply_answer(const typename std::remove_cvref_t<decltype(Row)>::reply_type& reply) {
    if (std::optional<VRKError> failed = mod_grpc::detail::judge_reply(Row.go_error, reply)) return *failed;
    return Row.convert(reply);
}

namespace detail {
// Steps 2 to 5 of a row, inside its span: the request from `args`, the call,
// the wipe, the answer.
template <const auto& Row, class... Args>
boost::asio::awaitable<CardReadResult<Row>> run_row(std::string target, Args... args) {
    using R = std::remove_cvref_t<decltype(Row)>;
    Result<typename R::request_type> request =
        build_request<typename R::request_type>(Row.request, std::move(args)...);
    if (!request) co_return request.error();
    auto calling = mod_grpc::card_call(target, Row.method, *request, Row.failure, mod_grpc::go_error::ignore);
    auto reply = co_await std::move(calling);
    if constexpr (requires { Row.request.wipe(*request); }) Row.request.wipe(*request);
    if (!reply) co_return reply.error();
    co_return reply_answer<Row>(*reply);
}
}  // namespace detail

// Runs the row (see above) against the card-access service at `target`.
template <const auto& Row, class... Extra>
boost::asio::awaitable<CardReadResult<Row>> card_read(std::string target, std::string reader_id, Extra... extra) {
    log::Span span(Row.target, Row.name);
    auto running = detail::run_row<Row>(std::move(target), std::move(reader_id), std::move(extra)...);
    co_return co_await std::move(running);
}

// Runs a row that names no reader: its request is built from `extra` alone.
template <const auto& Row, class... Extra>
boost::asio::awaitable<CardReadResult<Row>> service_call(std::string target, Extra... extra) {
    log::Span span(Row.target, Row.name);
    auto running = detail::run_row<Row>(std::move(target), std::move(extra)...);
    co_return co_await std::move(running);
}

namespace detail {
template <const auto& First, const auto&...>
struct FirstRow {
    using result = CardReadResult<First>;
};

template <class Answer, class T>
Result<Answer> as_answer(Result<T> read) {
    if (!read) return read.error();
    if constexpr (std::is_same_v<Answer, T>) {
        return read;
    } else {
        return Answer{std::move(*read)};
    }
}
}  // namespace detail

// A route's card step: the row of the card's generation, with its reader.
template <const auto&... Rows>
boost::asio::awaitable<typename detail::FirstRow<Rows...>::result> read_step(const CardCall& card) {
    using Read = boost::asio::awaitable<typename detail::FirstRow<Rows...>::result> (*)(std::string, std::string);
    static constexpr Read kRows[] = {&card_read<Rows>...};
    const Read read = kRows[card.generation < std::size(kRows) ? card.generation : 0];
    auto reading = read(card.target, card.reader_id);
    co_return co_await std::move(reading);
}

// The same, the record answered as `Answer{record}` (a list in its wrapping record).
template <class Answer, const auto&... Rows>
boost::asio::awaitable<Result<Answer>> read_step_as(const CardCall& card) {
    auto reading = read_step<Rows...>(card);
    co_return detail::as_answer<Answer>(co_await std::move(reading));
}

// A route's card step for a row whose request is built from the request body:
// `build(reader_id, const Body&)`.
template <const auto& Row, class Body>
boost::asio::awaitable<CardReadResult<Row>> body_step(const CardCall& card, gen_api::Json<Body> body) {
    auto reading = card_read<Row>(card.target, card.reader_id, std::move(body.value));
    co_return co_await std::move(reading);
}

// A route's card step for a row over PACE: the header's secret, opened on the
// blocking pool, then the row with it (and the body, when there is one).
template <const auto& Row, class... Body>
boost::asio::awaitable<CardReadResult<Row>> pace_read(const CardCall& card, const gen_api::PaceHeader& pace,
                                                      Body... body) {
    const gen_api::AppData& app = card.ctx.app;
    auto opening = gen_api::open_pace(pace, app.app_state->insecure, app.user_folder);
    gen_api::PaceInfo info = co_await std::move(opening);
    auto reading = card_read<Row>(card.target, card.reader_id, std::move(info), std::move(body)...);
    co_return co_await std::move(reading);
}

template <const auto& Row>
boost::asio::awaitable<CardReadResult<Row>> pace_step(const CardCall& card, gen_api::PaceHeader pace) {
    auto reading = pace_read<Row>(card, pace);
    co_return co_await std::move(reading);
}

template <const auto& Row, class Body>
boost::asio::awaitable<CardReadResult<Row>> pace_body_step(const CardCall& card, gen_api::Json<Body> body,
                                                           gen_api::PaceHeader pace) {
    auto reading = pace_read<Row>(card, pace, std::move(body.value));
    co_return co_await std::move(reading);
}

}  // namespace vrk::modules::frames
