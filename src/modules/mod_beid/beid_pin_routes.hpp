// The Belgian eID module's PIN, signing and authentication routes, inside
// "/v3" under "/modules/beid/apps/token/":
//
//   readers/{id}/verify-pin     {"verified": bool}; the card route frame, the
//                               PIN prepared after the "using reader" line,
//                               one VERIFY_PIN count
//   readers/{id}/sign           {"data": signature}; the bulk-PIN signing core
//   readers/{id}/sign_raw       the same, `data` raw bytes whose digest is signed
//   readers/{id}/authenticate   {"data": text} ({} without one); the card route
//                               frame, no lock and no cached PIN, one
//                               AUTHENTICATE count
//   readers/{id}/change-pin, reset-pin, pin-counter   NotSupported
//   reset-bulk-pin              true, the cached PIN wiped
//
// The card operations (beid_pin_ops.hpp) of the card's generation validate,
// choose the PIN and call the card.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/token_pin.hpp"

namespace vrk::modules::mod_beid {

boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(
    const frames::CardCall& card, gen_api::Json<gen_api::VerifyPinRequest> body);

boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const frames::CardCall& card, gen_api::Json<gen_api::AuthenticationRequest> body);

boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const frames::CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

}  // namespace vrk::modules::mod_beid
