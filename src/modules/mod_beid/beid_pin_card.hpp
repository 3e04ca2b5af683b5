// The PIN operations of both Belgian eID generations (verify the PIN, sign,
// authenticate), written once over the generation descriptor of beid_card.hpp;
// the PIN routes (beid_pin_routes.cpp) run those of the card's generation.
//
// Two layers. The helpers are card-call rows per generation (kVerifyPinHelper,
// kSignHelper, kAuthHelper), each one card call on a new connection read by
// the PIN verdict rule (frames/pin_call.hpp: `success` first, then 103 to 106,
// not the general card-service code table): verify answers `success`, sign and
// authenticate `data` trimmed, or nothing without it. The entry operations
// check the request, look at the reader (PIN pad or not), choose the PIN and
// run their helper's row.
//
// No PIN, data or reply is ever logged; a PIN copied into a request message is
// wiped when the call is over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/frames/token_request.hpp"
#include "modules/mod_beid/beid_requests.hpp"
#include "modules/mod_beid/beid_card.hpp"

namespace vrk::modules::mod_beid {

// ---- the card calls ----------------------------------------------------------------

// The sign and authenticate requests (beid_requests.hpp), the request moved in
// as the entry operation prepared it (PIN chosen, algorithm in the card
// service's naming); the PIN wiped after the call.
struct PinRequest {
    template <class Message>
    static Message make(const std::string& reader_id, gen_api::SignRequest request) {
        return build_sign_request<Message>(reader_id, std::move(request));
    }
    template <class Message>
    static Message make(const std::string& reader_id, gen_api::AuthenticationRequest request) {
        return build_authenticate_request<Message>(reader_id, std::move(request));
    }
    template <class Message>
    static void wipe(Message& message) {
        frames::wipe_pin(message);
    }
};
inline constexpr PinRequest pin_request{};

// verifyPin with the reader id and the PIN (`const core::SecretString*`, null:
// field 2 left out): the value of `success`.
template <class G>
inline constexpr auto kVerifyPinHelper = frames::verify_pin_call(G::kTarget, "verify_pin_helper", G::M::verifyPin);

// sign with the request as the entry operation prepared it: `data` trimmed,
// absent without it; `success` false noted as the card refusing the PIN.
template <class G>
inline constexpr auto kSignHelper =
    frames::sign_call(G::kTarget, "sign_helper", G::M::sign, pin_request, frames::to_signed_data);

// authenticate likewise: `data` trimmed, absent without it.
template <class G>
inline constexpr auto kAuthHelper =
    frames::pin_call(G::kTarget, "auth_helper", G::M::authenticate, pin_request, frames::to_signed_data);

// ---- the entry operations ---------------------------------------------------------
//
// In this order: an empty reader id or a request breaking its content rules is
// InvalidInput (the rules' report is dropped unlogged); sign and authenticate
// put the generation's algorithm name over `algorithm`; the PIN choice (its
// errors unchanged); the helper's one card call.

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
    auto verifying = frames::card_read<kVerifyPinHelper<G>>(std::move(target), std::move(reader_id), pin);
    Result<bool> verified = co_await std::move(verifying);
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
    auto authenticating =
        frames::card_read<kAuthHelper<G>>(std::move(target), std::move(reader_id), std::move(request));
    co_return co_await std::move(authenticating);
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
    auto signing = frames::card_read<kSignHelper<G>>(std::move(target), std::move(reader_id), std::move(request));
    frames::SignAnswer<std::optional<std::string>> answer = frames::sign_answer(co_await std::move(signing));
    co_return frames::sign_outcome(std::move(answer), std::move(*chosen), bulk);
}

}  // namespace vrk::modules::mod_beid
