// The Crelan bank card module: its card module descriptor, its typed methods
// and its eight routes under "/modules/crelan/apps/payment". The
// reads and verify-pin are the payment-card shape (mod_emv/payment_card.hpp);
// sign and sign_raw run the token frame's bulk-PIN signing core.
//
//   application-data, {aid}/icc-cert, {aid}/issuer-cert, {aid}/cert-list,
//   verify-pin, data      as the EMV module, answered for "crelan"; a card
//                         without ATR is CardNotPresent on every route
//   sign, sign_raw        {"cardSignature","readerSignature"}; the card's sign
//                         message carries reader id, txId, language and data
//                         only: no card ever sees the PIN
//
// Because no card checks the PIN it signs with, a PIN this module keeps is
// marked unchecked in the bulk-PIN cache: only Crelan signing takes it; to the
// other modules' signing it is an empty cache. Its "Cached pin" line is INFO.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/frames/token_signing.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_emv/payment_card.hpp"
#include "modules/mod_grpc/methods/crelan.hpp"

namespace vrk::modules::mod_crelan {

namespace crelan {

inline constexpr frames::CardModule kCrelanModule{.name = "crelan",
                                                  .target = "vrk_api::modules::mod_crelan::crelan",
                                                  .lookup = {.no_atr = VRKError::CardNotPresent},
                                                  .lookup_span = false};

}  // namespace crelan

// The descriptor as the card steps read it, and the typed methods.
struct Crelan : frames::CardTraits<crelan::kCrelanModule> {
    using M = mod_grpc::methods::crelan::G_Crelan_Service;
};

namespace crelan {

inline constexpr frames::SignOptions kCrelanSigning{.cached_pin_level = log::Level::Info, .card_checks_pin = false};

// The sign message of a request: 1 reader id, 2 txId, 3 language, 4 data.
::crelan::GSignRequest build_crelan_sign_request(const std::string& reader_id, const gen_api::SignRequest& request);

// A sign reply with `success` (true or false): the two signatures, trimmed,
// absent when not sent.
commons::SignatureDataResponse to_crelan_signatures(const ::crelan::GoSignResult& reply);

// `g_sign`: the sign message of the request, the PIN verdict rule (a reply
// without `success`: 103 to 106 the four PIN answers, anything else
// ReaderError), the signatures, `success` false noted as a refused PIN.
inline constexpr auto kSign = frames::sign_call(Crelan::kTarget, "g_sign", Crelan::M::sign,
                                               &build_crelan_sign_request, &to_crelan_signatures);

// `sign_helper`: the PIN choice (PIN pad, body, cached PIN, dialog unless
// `osDialog` is false) decides whether the signature goes ahead and what the
// cache keeps; then one sign call (`g_sign`).
boost::asio::awaitable<frames::PinOutcome<commons::SignatureDataResponse>> sign_step(
    const frames::CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

}  // namespace crelan

// The module and its routes, made in crelan.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_crelan
