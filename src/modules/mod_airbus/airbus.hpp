// The Airbus token module's card channel (airbus.G_Airbus_Service): its
// descriptor, the conversions of its replies and the card steps of its routes
// (airbus_routes.hpp).
//
// Every card operation opens its own connection to the card-access service,
// makes one call and drops the connection; a failed connection or call is
// SandboxConnectionError. The reader lookup: an unlisted reader and a reader
// without a card are ReaderError, a card whose ATR the listing does not carry
// CardNotPresent (no "using reader" line, no card call), on every card route.
//
// Replies:
//   - certificate lists and algorithm references: the error part is never
//     read; the list the reply carries is the answer (possibly empty);
//   - verifyPin, sign, authenticate: a reply with `success` (true or false) is
//     a result whatever its error part says; without it 103 to 106 give
//     InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining,
//     PinBlockedError, InvalidPinError; another code, an error part without a
//     code, or no error part ReaderError.
//
// No PIN is logged; a PIN copied into a request message is wiped after the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "airbus.pb.h"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/secret.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/frames/token_routes.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/mod_emv/payment_card.hpp"
#include "modules/mod_grpc/methods/airbus.hpp"

namespace vrk::modules::mod_airbus {

// The module's name, log target and typed methods (the shape the shared
// reader lookup and verify-pin step of payment_card.hpp take).
struct AirbusPackage {
    static constexpr std::string_view kName = "airbus";
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_airbus::airbus";
    // get_atr_from_reader runs in a span of its own.
    static constexpr bool kSpans = true;
    struct M {
        static constexpr const auto& verifyPin = mod_grpc::methods::airbus::verifyPin;
    };
};

namespace airbus {

inline constexpr frames::CardModule kAirbusCard{AirbusPackage::kName, AirbusPackage::kTarget,
                                                &payment::lookup<AirbusPackage, false>};
inline constexpr frames::TokenModule kAirbus{kAirbusCard, false};

// The signing core's options: "Cached pin: true|false" at INFO.
inline constexpr frames::SignOptions kAirbusSigning{.cached_pin_level = log::Level::Info};

// ---- reply conversions ---------------------------------------------------------

// `certificate`, `certificateType` and `id` trimmed (absent when not sent);
// no other key.
commons::CertificateResponse to_certificate_response(const ::airbus::AirbusCertificate& certificate);
// Every certificate of the reply in its order; `certificates` always written.
commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply);
// The references as received, in their order.
std::vector<std::string> to_algorithm_references(const ::airbus::GoAlgorithmReferences& reply);

// `data` trimmed (absent when not sent), under the verdict rule of the top of
// this file (verifyPin's is payment::verify_pin_step's, the same).
Result<std::optional<std::string>> to_sign_response(const ::airbus::GoSignResult& reply);
Result<std::optional<std::string>> to_authenticate_response(const ::airbus::GoAuthenticateResult& reply);

// ---- card steps ----------------------------------------------------------------

using frames::CardCall;

// One kind of certificates: the whole list of the reply.
boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_authentication_certificate(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_encryption_certificate(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_signing_certificate(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_root_certificate(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_issuer_certificate(const CardCall& card);
// The kinds the filter names (all without one), read in the order
// authentication, encryption, non-repudiation, root, issuer; the first failure
// is the answer.
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(
    const CardCall& card, gen_api::Query<gen_api::FilterQuery> query);
// "ref" always written.
boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms_step(const CardCall& card);
// The PIN choice without the cache (PIN pad, body PIN as prepared, dialog
// unless `osDialog` is false: InvalidInput); then authenticate.
boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const CardCall& card, gen_api::Json<gen_api::AuthenticationRequest> body);
// The signing core's step: the PIN choice with the cache, then sign.
boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

}  // namespace airbus

}  // namespace vrk::modules::mod_airbus
