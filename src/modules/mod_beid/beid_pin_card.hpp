// The PIN operations of both Belgian eID generations (verify the PIN, sign,
// authenticate), written once over the generation descriptor of beid_card.hpp.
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

#include "commons/eid_records.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "gen_api/requests.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_readers/readers.hpp"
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
    return failed && *failed != VRKError::ReaderError;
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
    return commons::trimmed_field(reply.has_data(), reply.data());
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


// The sign request: 1 reader id, 2 PIN, 3 algorithm, 4 data, 5 txId, 6 language,
// each left out when absent; `id`, `osDialog` and `timeout` are never sent.
template <class Message>
Message build_sign_message(std::string reader_id, gen_api::SignRequest request) {
    Message m;
    m.mutable_reader_id()->set_value(std::move(reader_id));
    if (request.pin) m.mutable_pin()->set_value(std::move(*request.pin));
    m.mutable_algorithm()->set_value(std::move(request.algorithm));
    m.mutable_data()->set_value(std::move(request.data));
    if (request.tx_id) m.mutable_tx_id()->set_value(std::move(*request.tx_id));
    if (request.language) m.mutable_language()->set_value(std::move(*request.language));
    return m;
}

// The authenticate request: 1 reader id, 2 PIN, 3 algorithm, 4 data.
template <class Message>
Message build_authenticate_message(std::string reader_id, gen_api::AuthenticationRequest request) {
    Message m;
    m.mutable_reader_id()->set_value(std::move(reader_id));
    if (request.pin) m.mutable_pin()->set_value(std::move(*request.pin));
    m.mutable_algorithm()->set_value(std::move(request.algorithm));
    m.mutable_data()->set_value(std::move(request.data));
    return m;
}

// The sign call in the span of sign_helper; the reply as it came, for the
// caller that also needs to know whether the card refused the PIN.
template <class G>
boost::asio::awaitable<Result<SignReply<G>>> sign_call(gen_api::SignRequest request, std::string reader_id,
                                                       std::string target) {
    log::Span span(G::kTarget, "sign_helper");
    auto message =
        build_sign_message<RequestOf<decltype(G::M::sign)>>(std::move(reader_id), std::move(request));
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
    auto message = build_authenticate_message<RequestOf<decltype(G::M::authenticate)>>(std::move(reader_id),
                                                                                      std::move(request));
    Result<AuthReply<G>> reply = co_await pin_call(std::move(target), G::M::authenticate, std::move(message));
    if (!reply) co_return reply.error();
    co_return auth_result_to_text(std::move(*reply));
}

// ---- the entry operations ---------------------------------------------------------

// Where the card's PIN comes from, and the PIN itself (absent: none sent).
enum class PinSource { Pad, Body, Cache, Dialog };
struct ChosenPin {
    std::optional<core::SecretString> pin;
    PinSource source = PinSource::Pad;
};

// What the card operation's caller does with the bulk-PIN cache afterwards.
enum class CacheAction { Replace, Empty, Leave };

// Where the dialog is shown: the platform kind and the environment name.
struct DialogContext {
    gen_api::PlatformKind os = gen_api::PlatformKind::Linux;
    std::string environment;
};

// The PIN choice: a PIN pad gets no PIN and no dialog; else the body's PIN;
// else (when given) the cached PIN; else `osDialog` false is InvalidInput; else
// the PIN dialog ("Pin", "Please enter your pin:", the request's time-out), a
// dialog without text sending no PIN. is_ccid's and the dialog's errors as they come.
inline boost::asio::awaitable<Result<ChosenPin>> choose_pin(std::string reader_id, std::string target,
                                                            const DialogContext& dialog,
                                                            const std::optional<std::string>& body_pin,
                                                            const core::SecretString* cached,
                                                            std::optional<bool> os_dialog,
                                                            std::optional<std::uint64_t> timeout) {
    Result<bool> pad = co_await mod_readers::is_ccid(target, std::move(reader_id));
    if (!pad) co_return pad.error();
    ChosenPin chosen;
    if (*pad) co_return chosen;
    if (body_pin) {
        chosen.pin.emplace(std::string_view(*body_pin));
        chosen.source = PinSource::Body;
        co_return chosen;
    }
    if (cached != nullptr) {
        chosen.pin.emplace(cached->view());
        chosen.source = PinSource::Cache;
        co_return chosen;
    }
    if (os_dialog == false) co_return VRKError::InvalidInput;
    Result<std::optional<core::SecretString>> entered = co_await mod_dialogs::dialogs_api::get_pin(
        dialog.os, std::move(target), dialog.environment, "Pin", "Please enter your pin:", timeout);
    if (!entered) co_return entered.error();
    chosen.pin = std::move(*entered);
    chosen.source = PinSource::Dialog;
    co_return chosen;
}

// A copy of the chosen PIN as request text (wiped with the request message).
inline std::optional<std::string> pin_text(const ChosenPin& chosen) {
    if (!chosen.pin) return std::nullopt;
    return std::string(chosen.pin->view());
}

template <class G>
boost::asio::awaitable<Result<bool>> verify_pin(std::optional<gen_api::VerifyPinRequest> request,
                                                std::string reader_id, std::string target, DialogContext dialog) {
    log::Span span(G::kTarget, "verify_pin");
    if (reader_id.empty() || !request) co_return VRKError::InvalidInput;
    if (!validate(*request).passed()) co_return VRKError::InvalidInput;
    Result<ChosenPin> chosen = co_await choose_pin(reader_id, target, dialog, request->pin, nullptr,
                                                   request->os_dialog, request->timeout);
    if (!chosen) co_return chosen.error();
    const core::SecretString* pin = chosen->pin ? &*chosen->pin : nullptr;
    Result<bool> verified = co_await verify_pin_helper<G>(std::move(reader_id), std::move(target), pin);
    co_return verified;
}

template <class G>
boost::asio::awaitable<Result<std::optional<std::string>>> authenticate(
    std::optional<gen_api::AuthenticationRequest> request, std::string reader_id, std::string target,
    DialogContext dialog) {
    log::Span span(G::kTarget, "authenticate");
    if (reader_id.empty() || !request) co_return VRKError::InvalidInput;
    if (!validate(*request).passed()) co_return VRKError::InvalidInput;
    request->algorithm = G::algorithm_name(std::move(request->algorithm));
    Result<ChosenPin> chosen = co_await choose_pin(reader_id, target, dialog, request->pin, nullptr,
                                                   request->os_dialog, request->timeout);
    if (!chosen) co_return chosen.error();
    request->pin = pin_text(*chosen);
    auto text = co_await auth_helper<G>(std::move(*request), std::move(reader_id), std::move(target));
    co_return text;
}

// A sign operation's outcome: the signature (or the failure) and what the
// caller does with the bulk-PIN cache; `keep` is the PIN for CacheAction::Replace.
struct SignOutcome {
    Result<std::optional<std::string>> signature = VRKError::InvalidInput;
    CacheAction cache = CacheAction::Leave;
    std::optional<core::SecretString> keep;
};

// The PIN to keep after a sign reply: the request's or the dialog's PIN only in
// bulk mode, the cached PIN always, none from a PIN pad; never a PIN the card
// refused, and a refused cached PIN empties the cache. A failure that says
// nothing about the PIN leaves the cache as it was.
inline SignOutcome settle_sign(ChosenPin chosen, bool bulk, Result<std::optional<std::string>> signature,
                               bool refused) {
    SignOutcome out;
    const bool succeeded = signature.has_value();
    out.signature = std::move(signature);
    if (refused) {
        out.cache = (succeeded || chosen.source == PinSource::Cache) ? CacheAction::Empty : CacheAction::Leave;
        return out;
    }
    if (!succeeded) {
        out.cache = CacheAction::Leave;
        return out;
    }
    const bool keep = chosen.pin && (chosen.source == PinSource::Cache ||
                                     (bulk && (chosen.source == PinSource::Body || chosen.source == PinSource::Dialog)));
    if (keep) {
        out.cache = CacheAction::Replace;
        out.keep = std::move(chosen.pin);
    } else {
        out.cache = CacheAction::Empty;
    }
    return out;
}

template <class G>
boost::asio::awaitable<SignOutcome> sign(std::optional<gen_api::SignRequest> request, std::string reader_id,
                                         std::string target, DialogContext dialog,
                                         std::optional<core::SecretString> cached, std::optional<bool> bulk) {
    log::Span span(G::kTarget, "sign");
    SignOutcome failed;
    if (reader_id.empty() || !request) co_return failed;
    if (!validate(*request).passed()) co_return failed;
    request->algorithm = G::algorithm_name(std::move(request->algorithm));
    Result<ChosenPin> chosen = co_await choose_pin(reader_id, target, dialog, request->pin,
                                                   cached ? &*cached : nullptr, request->os_dialog, request->timeout);
    if (!chosen) {
        failed.signature = chosen.error();
        co_return failed;
    }
    request->pin = pin_text(*chosen);
    Result<SignReply<G>> reply = co_await sign_call<G>(std::move(*request), std::move(reader_id), std::move(target));
    if (!reply) {
        failed.signature = reply.error();
        co_return failed;
    }
    const bool refused = pin_refused(*reply);
    co_return settle_sign(std::move(*chosen), bulk == true, sign_result_to_text(std::move(*reply)), refused);
}

}  // namespace vrk::modules::mod_beid
