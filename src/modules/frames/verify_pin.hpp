// verify-pin of the card modules whose card-access service takes the reader
// request with a PIN (EMV, Crelan, LuxTrust, JCOP, Airbus), written once over
// the module's descriptor as the card steps read it (its target and its typed `M::verifyPin`;
// `kVerifyCallSpan` where the call's span is not "g_verify_global_pin"):
//
//     .verify_pin = frames::card_row<frames::Counted::verify_pin, &frames::verify_pin_step<Jcop>>,
//
// The call is the card-call row kVerifyGlobalPin<P> (pin_call.hpp): a verifyPin
// reply carrying `success` is the verdict whatever its GoError says; without
// it 103 to 106 give the four PIN answers, anything else (or no GoError)
// ReaderError; a failed call is SandboxConnectionError; the PIN copied into
// the message is wiped after the call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/token_pin.hpp"

namespace vrk::modules::frames {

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

// `g_verify_global_pin`: verifyPin with the reader id and the chosen PIN
// (`const core::SecretString*`, null: none).
template <class P>
inline constexpr auto kVerifyGlobalPin = verify_pin_call(P::kTarget, verify_call_span<P>(), P::M::verifyPin);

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
    auto verifying = card_read<kVerifyGlobalPin<P>>(card.target, card.reader_id, pin);
    Result<bool> verified = co_await std::move(verifying);
    if (!verified) co_return verified.error();
    co_return commons::VerifyPinResponse{*verified};
}

}  // namespace vrk::modules::frames
