// verify-pin of the card modules whose card-access service takes the reader
// request with a PIN (EMV, Crelan, LuxTrust, JCOP, Airbus), written once over
// the module's package descriptor (its target and its typed `M::verifyPin`;
// `kVerifyCallSpan` where the call's span is not "g_verify_global_pin"):
//
//     card_route<kJcopCard, Counted::verify_pin, &frames::verify_pin_step<JcopPackage>>(...)
//
// A verifyPin reply carrying `success` is the verdict whatever its GoError
// says; without it 103 to 106 give the four PIN answers, anything else (or no
// GoError) ReaderError; a failed call is SandboxConnectionError.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::frames {

// The verdict rule of verifyPin: `success` first, else the four PIN answers.
inline constexpr mod_grpc::GoErrorRule kPinAnswers = mod_grpc::go_error::map_only({103, 104, 105, 106});

// The span of the verify call: "g_verify_global_pin", or the package's own
// `kVerifyCallSpan`.
template <class P>
constexpr std::string_view verify_call_span() {
    if constexpr (requires { P::kVerifyCallSpan; }) {
        return P::kVerifyCallSpan;
    } else {
        return "g_verify_global_pin";
    }
}

// `g_verify_global_pin`: one verifyPin call, with the PIN when there is one;
// the PIN copied into the message is wiped after the call.
template <class P>
boost::asio::awaitable<Result<bool>> verify_global_pin(const std::string& target, const std::string& reader_id,
                                                       const core::SecretString* pin) {
    log::Span span(P::kTarget, verify_call_span<P>());
    using Method = std::remove_cvref_t<decltype(P::M::verifyPin)>;
    using Reply = typename Method::Reply;
    typename Method::Request request;
    request.mutable_reader_id()->set_value(reader_id);
    if (pin != nullptr) request.mutable_pin()->set_value(std::string(pin->view()));
    constexpr mod_grpc::GoErrorRule rule = mod_grpc::go_error::judged_by<&Reply::has_success>(kPinAnswers);
    auto calling = mod_grpc::card_call(target, P::M::verifyPin, request, VRKError::SandboxConnectionError, rule);
    auto reply = co_await std::move(calling);
    if (request.has_pin()) {
        std::string* text = request.mutable_pin()->mutable_value();
        OPENSSL_cleanse(text->data(), text->size());
    }
    if (!reply) co_return reply.error();
    co_return reply->success().value();
}

// The PIN choice's input from a prepared verify-pin body (no cached PIN).
PinChoiceInput verify_choice_input(gen_api::VerifyPinRequest& request, const CardCall& card);

// verify-pin: the body's PIN always decrypted (one that does not decrypt is
// absent); PIN pad, body, else the dialog unless `osDialog` is false
// (InvalidInput); then verifyPin. Never touches the bulk-PIN cache.
template <class P>
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(
    const CardCall& card, gen_api::Json<gen_api::VerifyPinRequest> body) {
    auto preparing = prepare_pin(std::move(body.value), false, card.ctx.app.user_folder);
    gen_api::VerifyPinRequest request = co_await std::move(preparing);
    log::Span span(P::kTarget, "verify_pin_helper");
    PinChoiceInput input = verify_choice_input(request, card);
    if (request.pin) OPENSSL_cleanse(request.pin->data(), request.pin->size());
    auto choosing = choose_pin(std::move(input), PinSwitches{true, false});
    Result<PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    const core::SecretString* pin = chosen->pin ? &*chosen->pin : nullptr;
    auto verifying = verify_global_pin<P>(card.target, card.reader_id, pin);
    Result<bool> verified = co_await std::move(verifying);
    if (!verified) co_return verified.error();
    co_return commons::VerifyPinResponse{*verified};
}

}  // namespace vrk::modules::frames
