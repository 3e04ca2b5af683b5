// One card operation: a new connection to the card-access service, one call,
// the connection dropped.
//
//     const beid::GReaderRequest request = ...;
//     Result<beid::GoRnData> reply = co_await card_call(
//         target, methods::beid::G_Beid_Service::readRnData, request, VRKError::ReaderError);
//     if (!reply) co_return reply.error();
//     data.name = opt(*reply, &beid::GoRnData::has_name, &beid::GoRnData::name);
//
// No connection: SandboxConnectionError. A failed call (a status other than OK,
// no reply, a reply that breaks the decoding rules): the caller's
// `call_failure`. The reply's GoError (its `error` field) is then judged by the
// caller's rule, ignored by default:
//
//     go_error::ignore                  the reply is used as it is
//     go_error::map                     an `error` fails the operation: its
//                                       code through map_go_error_code,
//                                       ReaderError when it has no code
//     go_error::map_only({103, 104})    likewise, codes off the list ReaderError
//     go_error::judged_by<&R::has_success>(rule)
//                                       a reply with `success` succeeds whatever
//                                       `error` says; one without it fails: by
//                                       `rule` when it has an `error`,
//                                       ReaderError when it has none
//
// The GoError's own `success` and `error_description` never play a part.
//
// The coroutine never blocks its worker: the host is looked up once on the
// blocking pool (channel.hpp), the connection and the call run on gRPC's
// threads, and the coroutine resumes on its own executor.
//
// There is no deadline, but a terminal cancellation of the awaiting task (the
// server's, when the HTTP client has gone) cancels the call, or ends the wait
// for the connection, at once; the operation then throws operation_aborted.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "commons/exceptions/vrk_error.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/decode.hpp"
#include "modules/mod_grpc/go_error_codes.hpp"
#include "modules/mod_grpc/method.hpp"
#include "modules/mod_grpc/unary_call.hpp"

namespace vrk::modules::mod_grpc {

// What card_call makes of the GoError of a reply; built with go_error:: below.
struct GoErrorRule {
    enum class Kind : std::uint8_t { Ignore, Map, MapOnly };
    static constexpr std::size_t kMaxListed = 16;

    Kind kind = Kind::Ignore;
    std::array<std::int32_t, kMaxListed> listed{};
    std::size_t listed_count = 0;
    // When set: whether the reply carries its own verdict (e.g. `success`).
    bool (*has_verdict)(const google::protobuf::Message&) = nullptr;

    // The failure for a reply, from what its GoError says; absent for a success.
    std::optional<VRKError> judge(bool verdict, bool has_error, std::optional<std::int32_t> code) const;
};

namespace go_error {

inline constexpr GoErrorRule ignore{};
inline constexpr GoErrorRule map{GoErrorRule::Kind::Map};

// Maps the listed codes with map_go_error_code; any other code is ReaderError.
// At most GoErrorRule::kMaxListed codes.
constexpr GoErrorRule map_only(std::initializer_list<std::int32_t> codes) {
    GoErrorRule rule{GoErrorRule::Kind::MapOnly};
    for (std::int32_t code : codes) {
        if (rule.listed_count == GoErrorRule::kMaxListed) throw "too many codes";  // compile-time error
        rule.listed[rule.listed_count++] = code;
    }
    return rule;
}

namespace detail {
template <class T>
struct MemberOf;
template <class C>
struct MemberOf<bool (C::*)() const> {
    using type = C;
};
}  // namespace detail

// The reply's field `Has` (a has_ accessor of the reply) decides first: present,
// the operation succeeds whatever `error` holds.
template <auto Has>
constexpr GoErrorRule judged_by(GoErrorRule rule) {
    using Reply = typename detail::MemberOf<decltype(Has)>::type;
    rule.has_verdict = [](const google::protobuf::Message& m) {
        return (static_cast<const Reply&>(m).*Has)();
    };
    return rule;
}

}  // namespace go_error

// ---- copying wrapper fields (google.protobuf.StringValue, ...) out ----------

// The wrapper's value, or absent when the field was not sent:
//     optional_of(reply.has_name(), reply.name())
template <class Wrapper>
auto optional_of(bool present, const Wrapper& wrapper)
    -> std::optional<std::decay_t<decltype(wrapper.value())>> {
    if (!present) return std::nullopt;
    return wrapper.value();
}

// The same by accessors: opt(reply, &GoRnData::has_name, &GoRnData::name)
template <class Message, class Wrapper>
auto opt(const Message& message, bool (Message::*has)() const,
         const Wrapper& (Message::*get)() const) {
    return optional_of((message.*has)(), (message.*get)());
}

// ---- the operation ----------------------------------------------------------

// Outcome of the untyped operation: no connection, or the call's outcome.
struct CardCallOutcome {
    bool connected = false;
    CallResult<std::string> call = CallError{};
};

// Opens a connection, sends the request bytes on `path`, hands back the reply
// bytes undecoded, drops the connection.
boost::asio::awaitable<CardCallOutcome> raw_card_call(std::string target_text,
                                                      std::string_view path,
                                                      std::string request,
                                                      CallOptions options = {},
                                                      std::chrono::milliseconds connect_bound =
                                                          kConnectBound);

namespace detail {
template <class Reply>
std::optional<VRKError> judge_reply(const GoErrorRule& rule, const Reply& reply) {
    if (rule.kind == GoErrorRule::Kind::Ignore && !rule.has_verdict) return std::nullopt;
    const bool verdict = rule.has_verdict && rule.has_verdict(reply);
    if constexpr (requires { reply.has_error(); reply.error().error_code().value(); }) {
        const bool has_error = reply.has_error();
        std::optional<std::int32_t> code;
        if (has_error && reply.error().has_error_code()) code = reply.error().error_code().value();
        return rule.judge(verdict, has_error, code);
    } else {
        return rule.judge(verdict, false, std::nullopt);
    }
}
}  // namespace detail

template <class Request, class Reply>
boost::asio::awaitable<Result<Reply>> card_call(std::string_view target_text,
                                                const Method<Request, Reply>& method,
                                                const std::type_identity_t<Request>& request,
                                                VRKError call_failure,
                                                GoErrorRule go_error = go_error::ignore,
                                                CallOptions options = {},
                                                std::chrono::milliseconds connect_bound =
                                                    kConnectBound) {
    std::string bytes;
    if (!request.SerializeToString(&bytes)) co_return call_failure;
    std::string target(target_text);
    CardCallOutcome outcome =
        co_await raw_card_call(std::move(target), method.path, std::move(bytes), options, connect_bound);
    if (!outcome.connected) co_return VRKError::SandboxConnectionError;
    if (!outcome.call) co_return call_failure;
    Reply reply;
    if (!decode_reply(*outcome.call, reply)) co_return call_failure;
    if (std::optional<VRKError> failed = detail::judge_reply(go_error, reply)) co_return *failed;
    co_return std::move(reply);
}

}  // namespace vrk::modules::mod_grpc
