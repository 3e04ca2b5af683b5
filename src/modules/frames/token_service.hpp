// The card steps of a token module whose card-access service speaks the
// reader request (field 1: the reader id) and the five-field sign and
// authenticate requests (token_request.hpp): LuxTrust, JCOP, Airbus. Written
// once over the module's descriptor as the card steps read it
// (frames::CardTraits: kName, kTarget, kEmptySignature from the CardModule)
// and its typed methods:
//
//     inline constexpr frames::CardModule kJcop{.name = "jcop3", .target = "...", ...};
//     struct Jcop : frames::CardTraits<kJcop> {
//         using M = mod_grpc::methods::jcop::G_Jcop_Service;   // its sign, authenticate, ...
//     };
//
// Every card call is a card-call row (card_read.hpp): its own connection, a
// failed call SandboxConnectionError. Sign and authenticate (`kSign<P>`,
// `kAuthenticate<P>`) follow the PIN verdict rule (pin_call.hpp): a reply
// carrying `success` (true or false) is a result, its `data` trimmed, whatever
// its error part says; without `success` 103 to 106 give the four wrong-PIN /
// blocked answers, anything else (no code, no error part) ReaderError. The PIN
// copied into a request message is wiped once the call is over; no PIN is
// logged.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "commons/payment_records.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/read_walk.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/frames/token_request.hpp"
#include "modules/frames/token_signing.hpp"

namespace vrk::modules::frames::token_service {

// ---- reads -------------------------------------------------------------------------

// The module's certificate reads are card-call rows (card_read.hpp) with the
// reader request, made from its CertificateRead entries by the row bundle
// (token_service_rows.hpp).

// The references of a reply, unchanged and in their order.
template <class Reply>
std::vector<std::string> to_algorithm_references(const Reply& reply) {
    std::vector<std::string> refs;
    refs.reserve(static_cast<std::size_t>(reply.ref_size()));
    for (const auto& ref : reply.ref()) refs.push_back(ref.value());
    return refs;
}

// supported-algorithms: the error part is never read; "ref" is always
// written, an empty list included.
inline constexpr auto to_algorithm_references_response = [](const auto& reply) {
    return commons::AlgorithmReferencesResponse{to_algorithm_references(reply)};
};
template <class P>
inline constexpr CardRead kSupportedAlgorithms{P::kTarget, "g_read_supported_algorithms",
                                               P::M::getSupportedAlgorithmReferences, reader_request,
                                               to_algorithm_references_response};
template <class P>
inline constexpr auto supported_algorithms_step = &read_step<kSupportedAlgorithms<P>>;

// ---- certificates --------------------------------------------------------------------

// A certificate record of a reply (JCOP's certificate, each of Airbus's list):
// "certificate", "certificateType" and "id" trimmed, each absent when not
// sent; an error part beside them is not read.
template <class Message>
commons::CertificateResponse to_certificate_response(const Message& message) {
    commons::CertificateResponse out;
    out.certificate = frames::trimmed_field(message.has_certificate(), message.certificate());
    out.certificate_type = frames::trimmed_field(message.has_certificate_type(), message.certificate_type());
    out.id = frames::trimmed_field(message.has_id(), message.id());
    return out;
}

// A reply carrying a list of certificates: every record in reply order;
// "certificates" always written, an empty list included.
template <class Reply>
commons::CertificatesResponse to_certificates_response(const Reply& reply) {
    std::vector<commons::CertificateResponse> list;
    list.reserve(static_cast<std::size_t>(reply.certificates_size()));
    for (const auto& certificate : reply.certificates()) list.push_back(to_certificate_response(certificate));
    return commons::CertificatesResponse{std::move(list)};
}

// A reply carrying one certificate (JCOP's): a list of that one record
// (to_certificate_response).
inline constexpr auto to_single_certificate_list = [](const auto& reply) {
    return commons::CertificatesResponse{commons::single_certificate_list(to_certificate_response(reply))};
};

// ---- certificate lists --------------------------------------------------------------

// A certificate read of the list: the row `Read` (a CardRead) into the
// record's member `Member`.
template <const auto& Read, auto Member>
boost::asio::awaitable<Result<void>> certificates_into(const CardCall& card, commons::AllCertificatesResponse& into) {
    auto reading = card_read<Read>(card.target, card.reader_id);
    auto certificates = co_await std::move(reading);
    if (!certificates) co_return certificates.error();
    into.*Member = std::move(*certificates);
    co_return Result<void>{};
}

// The kinds of a cert-list in their read order, each with its filter name.
template <std::size_t N>
using CertificateKinds = std::array<ReadStepWith<commons::AllCertificatesResponse, CardCall>, N>;

// cert-list: the kinds the filter selects (read_walk.hpp), one after the
// other; the first failure is the answer.
template <const auto& Kinds>
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                gen_api::Query<gen_api::FilterQuery> query) {
    auto reading = read_selected<commons::AllCertificatesResponse, CardCall>(Kinds, card,
                                                                             std::move(query.value.filter));
    co_return co_await std::move(reading);
}

// ---- signing and authentication ----------------------------------------------------

// The signing core's options of a module that logs "Cached pin: true|false"
// at INFO (JCOP, Airbus).
inline constexpr SignOptions kCachedPinAtInfo{.cached_pin_level = log::Level::Info};

// The request's PIN as a secret; the request's own text is wiped.
inline std::optional<core::SecretString> take_pin(std::optional<std::string>& pin) {
    std::optional<core::SecretString> out;
    if (pin) {
        out.emplace(std::string_view(*pin));
        OPENSSL_cleanse(pin->data(), pin->size());
    }
    pin.reset();
    return out;
}

// The PIN choice's inputs of a request; the cached PIN is added by the caller.
template <class Request>
PinChoiceInput pin_choice_input(const CardCall& card, Request& request) {
    PinChoiceInput in;
    in.target = card.target;
    in.reader_id = card.reader_id;
    in.pin = take_pin(request.pin);
    in.os_dialog = request.os_dialog;
    in.timeout = request.timeout;
    in.platform = pin_platform(card.ctx.app);
    return in;
}

// The five-field sign and authenticate requests (token_request.hpp), the
// request moved in with the chosen PIN; the PIN wiped after the call.
struct TokenRequest {
    template <class Message>
    static Message make(const std::string& reader_id, gen_api::SignRequest request) {
        return build_token_sign_request<Message>(reader_id, std::move(request));
    }
    template <class Message>
    static Message make(const std::string& reader_id, gen_api::AuthenticationRequest request) {
        return build_token_authenticate_request<Message>(reader_id, std::move(request));
    }
    template <class Message>
    static void wipe(Message& message) {
        wipe_pin(message);
    }
};
inline constexpr TokenRequest token_request{};

// A sign reply with `success`: its `data` trimmed; without one "" when the
// package says `kEmptySignature`, else absent.
template <class P>
inline constexpr auto to_token_signature = [](const auto& reply) -> std::optional<std::string> {
    if (!reply.has_data()) return P::kEmptySignature ? std::optional<std::string>("") : std::nullopt;
    return frames::trimmed_text(reply.data().value());
};

// `g_sign` and `g_auth`: the PIN verdict rule (pin_call.hpp), then the
// signature (the card's refusal noted) or the authentication text.
template <class P>
inline constexpr auto kSign = sign_call(P::kTarget, "g_sign", P::M::sign, token_request, to_token_signature<P>);
template <class P>
inline constexpr auto kAuthenticate = pin_call(P::kTarget, "g_auth", P::M::authenticate, token_request, to_signed_data);

// The signing core's step (SignStep): the PIN choice with the cached PIN
// (`sign_helper`), one sign call (`g_sign`), and what the cache keeps: a PIN
// the card refused (`success` false, or one of the four PIN answers) is never
// kept and empties the cache when it came from it.
template <class P>
boost::asio::awaitable<PinOutcome<std::optional<std::string>>> sign_step(const CardCall& card,
                                                                         gen_api::SignRequest request,
                                                                         std::optional<core::SecretString> cached_pin,
                                                                         std::optional<bool> bulk) {
    using Outcome = PinOutcome<std::optional<std::string>>;
    log::Span span(P::kTarget, "sign_helper");
    PinChoiceInput input = pin_choice_input(card, request);
    input.cached_pin = std::move(cached_pin);
    auto choosing = choose_pin(std::move(input), PinSwitches{true, true});
    Result<PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return Outcome{chosen.error()};

    if (chosen->pin) request.pin = std::string(chosen->pin->view());
    auto signing = card_read<kSign<P>>(card.target, card.reader_id, std::move(request));
    SignAnswer<std::optional<std::string>> answer = sign_answer(co_await std::move(signing));
    co_return sign_outcome(std::move(answer), std::move(*chosen), bulk);
}

// authenticate: the body's PIN prepared (decrypted unless the server runs in
// plain), the PIN choice without the cache (`auth_helper`), one authenticate
// call (`g_auth`); "data" the reply's text trimmed, absent without one.
template <class P>
boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const CardCall& card, gen_api::Json<gen_api::AuthenticationRequest> body) {
    const gen_api::AppData& app = card.ctx.app;
    auto preparing = prepare_pin(std::move(body.value), app.app_state->insecure, app.user_folder);
    gen_api::AuthenticationRequest request = co_await std::move(preparing);

    log::Span span(P::kTarget, "auth_helper");
    auto choosing = choose_pin(pin_choice_input(card, request), PinSwitches{true, false});
    Result<PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    if (chosen->pin) request.pin = std::string(chosen->pin->view());
    auto authenticating = card_read<kAuthenticate<P>>(card.target, card.reader_id, std::move(request));
    Result<std::optional<std::string>> text = co_await std::move(authenticating);
    if (!text) co_return text.error();
    co_return commons::DataResponse{std::move(*text)};
}

}  // namespace vrk::modules::frames::token_service
