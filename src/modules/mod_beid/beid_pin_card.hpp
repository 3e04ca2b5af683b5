// The PIN operations of both Belgian eID generations (verify the PIN, sign,
// authenticate), written once over the generation descriptor of beid_card.hpp;
// beid_pin_ops.hpp declares the beidv17:: and beidv18:: entries on them.
//
// Two layers. The helpers make one card call each on a new connection and read
// the reply by one rule; the entry operations check the request, look at the
// reader (PIN pad or not), choose the PIN and call their helper.
//
// The reply rule, the same for verifyPin, sign and authenticate:
//   `success` present (true or false)  the call succeeded: verify answers its
//                                      value; sign and authenticate answer
//                                      `data` trimmed, or nothing without it
//   otherwise, no `error`              ReaderError
//   otherwise, `error_code`            103 InvalidPin2RetriesRemaining,
//                                      104 InvalidPin1RetriesRemaining,
//                                      105 PinBlockedError, 106 InvalidPinError,
//                                      anything else (or no code) ReaderError
// (this table, not the general card-service code table).
//
// No PIN, data or reply is ever logged; a PIN copied into a request message is
// wiped when the call is over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_beid/beid_requests.hpp"
#include "modules/mod_beid/beid_card.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::mod_beid {

// ---- the reply rule -----------------------------------------------------------

// The failure a PIN-operation reply stands for; absent when `success` is present.
template <class Reply>
std::optional<VRKError> pin_reply_failure(const Reply& reply) {
    if (reply.has_success()) return std::nullopt;
    if (!reply.has_error() || !reply.error().has_error_code()) return VRKError::ReaderError;
    switch (reply.error().error_code().value()) {
        case 103: return VRKError::InvalidPin2RetriesRemaining;
        case 104: return VRKError::InvalidPin1RetriesRemaining;
        case 105: return VRKError::PinBlockedError;
        case 106: return VRKError::InvalidPinError;
        default: return VRKError::ReaderError;
    }
}

// Whether the card refused the PIN the call carried: `success` false, or one of
// the four wrong-PIN/blocked answers. Such a PIN is never kept for bulk signing.
template <class Reply>
bool pin_refused(const Reply& reply) {
    if (reply.has_success()) return !reply.success().value();
    const std::optional<VRKError> failed = pin_reply_failure(reply);
    return failed && frames::is_pin_refusal(*failed);
}

// verifyPin: the value of `success`.
template <class Reply>
Result<bool> verify_result(const Reply& reply) {
    if (std::optional<VRKError> failed = pin_reply_failure(reply)) return *failed;
    return reply.success().value();
}

// sign and authenticate: `data` trimmed, absent without it.
template <class Reply>
Result<std::optional<std::string>> signed_text(const Reply& reply) {
    if (std::optional<VRKError> failed = pin_reply_failure(reply)) return *failed;
    return frames::trimmed_field(reply.has_data(), reply.data());
}

template <class Reply>
Result<std::optional<std::string>> sign_result_to_text(Reply reply) {
    return signed_text(reply);
}
template <class Reply>
Result<std::optional<std::string>> auth_result_to_text(Reply reply) {
    return signed_text(reply);
}

// ---- the calls ------------------------------------------------------------------

template <class M>
using RequestOf = typename std::remove_cvref_t<M>::Request;

// Wipes the PIN a request message carries (protobuf frees its strings unwiped).
template <class Message>
void wipe_pin(Message& message) {
    if (!message.has_pin()) return;
    std::string& text = *message.mutable_pin()->mutable_value();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    message.clear_pin();
}

// One card call with a PIN-carrying request; the reply as it came (a failure of
// the connection or the call is SandboxConnectionError).
template <class Method>
boost::asio::awaitable<Result<typename std::remove_cvref_t<Method>::Reply>> pin_call(
    std::string target, const Method& method, RequestOf<Method> request) {
    auto reply = co_await mod_grpc::card_call(target, method, request, VRKError::SandboxConnectionError,
                                              mod_grpc::go_error::ignore);
    wipe_pin(request);
    co_return reply;
}

template <class G>
using VerifyReply = typename std::remove_cvref_t<decltype(G::M::verifyPin)>::Reply;
template <class G>
using SignReply = typename std::remove_cvref_t<decltype(G::M::sign)>::Reply;
template <class G>
using AuthReply = typename std::remove_cvref_t<decltype(G::M::authenticate)>::Reply;

// verifyPin with the reader id and the PIN (none: field 2 left out).
template <class G>
boost::asio::awaitable<Result<bool>> verify_pin_helper(std::string reader_id, std::string target,
                                                       const core::SecretString* pin) {
    log::Span span(G::kTarget, "verify_pin_helper");
    RequestOf<decltype(G::M::verifyPin)> request;
    request.mutable_reader_id()->set_value(std::move(reader_id));
    if (pin != nullptr) request.mutable_pin()->set_value(std::string(pin->view()));
    Result<VerifyReply<G>> reply = co_await pin_call(std::move(target), G::M::verifyPin, std::move(request));
    if (!reply) co_return reply.error();
    co_return verify_result(*reply);
}

// The sign call in the span of sign_helper; the reply as it came, for the
// caller that also needs to know whether the card refused the PIN.
template <class G>
boost::asio::awaitable<Result<SignReply<G>>> sign_call(gen_api::SignRequest request, std::string reader_id,
                                                       std::string target) {
    log::Span span(G::kTarget, "sign_helper");
    auto message = build_sign_request<RequestOf<decltype(G::M::sign)>>(reader_id, std::move(request));
    auto reply = co_await pin_call(std::move(target), G::M::sign, std::move(message));
    co_return reply;
}

// sign with the request as the entry operation prepared it (PIN chosen,
// algorithm in the card service's naming).
template <class G>
boost::asio::awaitable<Result<std::optional<std::string>>> sign_helper(gen_api::SignRequest request,
                                                                       std::string reader_id, std::string target) {
    Result<SignReply<G>> reply = co_await sign_call<G>(std::move(request), std::move(reader_id), std::move(target));
    if (!reply) co_return reply.error();
    co_return sign_result_to_text(std::move(*reply));
}

template <class G>
boost::asio::awaitable<Result<std::optional<std::string>>> auth_helper(gen_api::AuthenticationRequest request,
                                                                       std::string reader_id, std::string target) {
    log::Span span(G::kTarget, "auth_helper");
    auto message = build_authenticate_request<RequestOf<decltype(G::M::authenticate)>>(reader_id,
                                                                                      std::move(request));
    Result<AuthReply<G>> reply = co_await pin_call(std::move(target), G::M::authenticate, std::move(message));
    if (!reply) co_return reply.error();
    co_return auth_result_to_text(std::move(*reply));
}

// ---- the entry operations ---------------------------------------------------------
//
// In this order: an empty reader id or a request breaking its content rules is
// InvalidInput (the rules' report is dropped unlogged); sign and authenticate
// put the generation's algorithm name over `algorithm`; the PIN choice (its
// errors unchanged); the helper's one call.

// The chosen PIN as request text (the request message wipes its copy).
inline std::optional<std::string> pin_text(const frames::PinChoice& chosen) {
    if (!chosen.pin) return std::nullopt;
    return std::string(chosen.pin->view());
}

template <class Request>
frames::PinChoiceInput choice_input(Request& request, const std::string& reader_id, const std::string& target,
                                    frames::PinPlatform platform) {
    frames::PinChoiceInput in;
    in.target = target;
    in.reader_id = reader_id;
    if (request.pin) in.pin.emplace(std::string_view(*request.pin));
    in.os_dialog = request.os_dialog;
    in.timeout = request.timeout;
    in.platform = std::move(platform);
    return in;
}

template <class G>
boost::asio::awaitable<frames::PinOutcome<bool>> verify_pin(gen_api::VerifyPinRequest request,
                                                            std::string reader_id, std::string target,
                                                            frames::PinPlatform platform) {
    log::Span span(G::kTarget, "verify_pin");
    if (reader_id.empty() || !validate(request).passed()) co_return frames::PinOutcome<bool>{VRKError::InvalidInput};
    frames::PinChoiceInput input = choice_input(request, reader_id, target, std::move(platform));
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return frames::PinOutcome<bool>{chosen.error()};
    const core::SecretString* pin = chosen->pin ? &*chosen->pin : nullptr;
    Result<bool> verified = co_await verify_pin_helper<G>(std::move(reader_id), std::move(target), pin);
    co_return frames::PinOutcome<bool>{std::move(verified)};
}

template <class G>
boost::asio::awaitable<Result<std::optional<std::string>>> authenticate(gen_api::AuthenticationRequest request,
                                                                        std::string reader_id, std::string target,
                                                                        frames::PinPlatform platform) {
    log::Span span(G::kTarget, "authenticate");
    if (reader_id.empty() || !validate(request).passed()) co_return VRKError::InvalidInput;
    request.algorithm = G::algorithm_name(std::move(request.algorithm));
    frames::PinChoiceInput input = choice_input(request, reader_id, target, std::move(platform));
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    request.pin = pin_text(*chosen);
    auto text = co_await auth_helper<G>(std::move(request), std::move(reader_id), std::move(target));
    co_return text;
}

// The signature and what the signing core does with the cached PIN
// (frames::pin_to_keep): a PIN the card refused is never kept.
template <class G>
boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign(
    gen_api::SignRequest request, std::string reader_id, std::string target, frames::PinPlatform platform,
    std::optional<core::SecretString> cached_pin, std::optional<bool> bulk) {
    using Outcome = frames::PinOutcome<std::optional<std::string>>;
    log::Span span(G::kTarget, "sign");
    if (reader_id.empty() || !validate(request).passed()) co_return Outcome{VRKError::InvalidInput};
    request.algorithm = G::algorithm_name(std::move(request.algorithm));
    frames::PinChoiceInput input = choice_input(request, reader_id, target, std::move(platform));
    input.cached_pin = std::move(cached_pin);
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{true, true});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return Outcome{chosen.error()};
    request.pin = pin_text(*chosen);
    Result<SignReply<G>> reply = co_await sign_call<G>(std::move(request), std::move(reader_id), std::move(target));
    if (!reply) co_return Outcome{reply.error()};
    const bool refused = pin_refused(*reply);
    Result<std::optional<std::string>> signature = sign_result_to_text(std::move(*reply));
    const bool succeeded = signature.has_value();
    Outcome out{std::move(signature)};
    out.cache = frames::pin_to_keep(chosen->source, std::move(chosen->pin), bulk, succeeded, refused);
    co_return out;
}

}  // namespace vrk::modules::mod_beid
