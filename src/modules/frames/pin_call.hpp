// The card calls that carry a PIN, sign or authenticate, as card-call rows
// (card_read.hpp): the PIN verdict rule, the PIN request builder, the reply
// conversions and what a signature's answer means for the bulk-PIN cache.
//
// The PIN verdict rule, the same for verifyPin, sign and authenticate of every
// card service (and Crelan's PIN-less sign):
//   `success` present (true or false)  the call succeeded, whatever `error` says
//   otherwise, no `error`              ReaderError
//   otherwise, `error_code`            103 InvalidPin2RetriesRemaining,
//                                      104 InvalidPin1RetriesRemaining,
//                                      105 PinBlockedError, 106 InvalidPinError,
//                                      anything else (or no code) ReaderError
// (the Luxembourg eID's verifyPin also maps 101 and 102, in its own row).
//
//     template <class G>
//     inline constexpr auto kVerifyPinHelper = frames::verify_pin_call(G::kTarget, "verify_pin_helper",
//                                                                     G::M::verifyPin);
//     template <class G>
//     inline constexpr auto kSignHelper = frames::sign_call(G::kTarget, "sign_helper", G::M::sign,
//                                                          pin_request, frames::to_signed_data);
//
//     co_await frames::card_read<kVerifyPinHelper<G>>(target, reader_id, pin);   // pin: const SecretString*
//
// A signing row (`sign_call`) notes whether the card refused the PIN;
// `sign_answer` adds the failures that are the card's refusal, and
// `sign_outcome` tells the signing core what to keep.
//
// No PIN is ever logged; a PIN copied into a request message is wiped when the
// call is over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/frames/token_request.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::frames {

// ---- the rule ----------------------------------------------------------------------

// The PIN verdict rule (see above) of a reply type with `success`.
template <class Reply>
inline constexpr mod_grpc::GoErrorRule kPinVerdict =
    mod_grpc::go_error::judged_by<&Reply::has_success>(mod_grpc::go_error::map_only({103, 104, 105, 106}));

// ---- the request -------------------------------------------------------------------

// The reader request with the PIN: reader id in field 1, the PIN in field 2
// (left out when there is none); the PIN wiped after the call.
struct ReaderPinRequest {
    template <class Request>
    static Request make(const std::string& reader_id, const core::SecretString* pin) {
        Request request;
        request.mutable_reader_id()->set_value(reader_id);
        if (pin != nullptr) request.mutable_pin()->set_value(std::string(pin->view()));
        return request;
    }
    template <class Request>
    static void wipe(Request& request) {
        wipe_pin(request);
    }
};
inline constexpr ReaderPinRequest reader_pin{};

// ---- the conversions (after the PIN verdict rule) -------------------------------

// verifyPin: the value of `success`.
inline constexpr auto to_verified = [](const auto& reply) -> bool { return reply.success().value(); };

// sign and authenticate: `data` trimmed, absent without it.
inline constexpr auto to_signed_data = [](const auto& reply) -> std::optional<std::string> {
    return trimmed_field(reply.has_data(), reply.data());
};

// What a signature's answer means: the signature (or the error), and whether
// the card refused the PIN it was given.
template <class T>
struct SignAnswer {
    Result<T> signature;
    bool pin_refused = false;
};

// A signing conversion: the reply converted by `convert`, a `success` false
// noted as the card refusing the PIN.
template <class Convert>
struct NotingRefusal {
    Convert convert;
    template <class Reply>
    auto operator()(const Reply& reply) const {
        using T = std::remove_cvref_t<decltype(convert(reply))>;
        return SignAnswer<T>{convert(reply), !reply.success().value()};
    }
};
template <class Convert>
constexpr NotingRefusal<Convert> noting_refusal(Convert convert) {
    return NotingRefusal<Convert>{convert};
}

// A signing row's answer with its failures: one of the four PIN answers counts
// as refused, any other failure (the connection's included) does not.
template <class T>
SignAnswer<T> sign_answer(Result<SignAnswer<T>> answer) {
    if (!answer) return SignAnswer<T>{answer.error(), is_pin_refusal(answer.error())};
    return std::move(*answer);
}

// The signing core's outcome of a signature made with `chosen`: the signature,
// and what the cache keeps (pin_to_keep: a PIN the card refused is never kept).
template <class T>
PinOutcome<T> sign_outcome(SignAnswer<T> answer, PinChoice chosen, std::optional<bool> bulk) {
    const bool succeeded = answer.signature.has_value();
    PinOutcome<T> out{std::move(answer.signature)};
    out.cache = pin_to_keep(chosen.source, std::move(chosen.pin), bulk, succeeded, answer.pin_refused);
    return out;
}

// ---- rows ----------------------------------------------------------------------------

// A row on the PIN verdict rule.
template <class Request, class Reply, class Build, class Convert>
constexpr auto pin_call(std::string_view target, std::string_view name, const mod_grpc::Method<Request, Reply>& method,
                       Build request, Convert convert) {
    return CardRead{target, name, method, request, convert, kPinVerdict<Reply>};
}

// A signing row: the PIN verdict rule, the reply converted by `convert` into a
// SignAnswer (`success` false noted as the card refusing the PIN).
template <class Request, class Reply, class Build, class Convert>
constexpr auto sign_call(std::string_view target, std::string_view name,
                        const mod_grpc::Method<Request, Reply>& method, Build request, Convert convert) {
    return pin_call(target, name, method, request, noting_refusal(convert));
}

// verifyPin with the reader request and the PIN (`const core::SecretString*`,
// null: none); the verdict `success`.
template <class Request, class Reply>
constexpr auto verify_pin_call(std::string_view target, std::string_view name,
                              const mod_grpc::Method<Request, Reply>& method) {
    return pin_call(target, name, method, reader_pin, to_verified);
}

}  // namespace vrk::modules::frames
