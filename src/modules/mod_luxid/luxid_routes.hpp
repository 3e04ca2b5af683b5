// The Luxembourg eID module's routes, inside "/v3" under
// "/modules/luxeid/apps/token", in the order they are registered. The reads
// reach the card over PACE (frames::pace_row): the PACE header, its kind
// logged, the reader lookup (luxid.hpp), the "using reader" line, the card
// operation(s), one READ count for "luxid", the signed answer.
//
//   biometric, picture      BiometricData, PictureData
//   address                 NotSupported, INFO "read-address unsupported"
//   all-data                AllData: picture then biometric, query "filter"
//                           ("picture"; "biometric" or "rn")
//   root-cert, authentication-cert            CertificatesResponse
//   encryption-cert, issuer-cert, intermediate-certs   NotSupported
//   nonrepudiation-cert     CertificatesResponse
//   cert-list               AllCertificatesResponse: root, authentication,
//                           non-repudiation, query "filter" (their key names)
//   info                    the fixed ModuleInfo, no card access
//   supported-algorithms    AlgorithmReferencesResponse, "ref" always written
//   pin-counter             PinTryCounterResponse (body GetPinTryCounterRequest)
//   reset-bulk-pin          the token frame's bulk-PIN reset
//   change-pin, reset-pin   VerifyPinResponse: the reply's `success` ({} without
//                           one); the PINs, new PIN and PUK from the body only,
//                           each decrypted alone (one that fails is left out);
//                           UPDATE_PIN / RESET_PIN
//   verify-pin              VerifyPinResponse; the PIN choice without the cache
//                           (luxid::to_verify_result); VERIFY_PIN
//   sign, sign_raw          the token frame's bulk-PIN signing core (INFO
//                           "Cached pin", the PACE header under the lock); the
//                           PIN choice with the cache; SIGN
//   authenticate            DataResponse; the PIN choice without the cache, no
//                           lock (luxid::to_auth_data); AUTHENTICATE
//
// The PIN choice (frames::choose_pin): a PIN-pad reader gets no PIN; else the
// body's PIN (decrypted; one that fails counts as absent; in plain mode an
// empty text is a PIN); else, when signing, the cached bulk PIN; else with
// "osDialog" false InvalidInput, no card call; else the PIN dialog "Pin" /
// "Please enter your pin:" with the body's "timeout".
#pragma once

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/models.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/mod_luxid/luxid.hpp"

namespace vrk::modules::mod_luxid {

using frames::CardCall;
using gen_api::FilterQuery;
using gen_api::Json;
using gen_api::PaceHeader;
using gen_api::Query;

// The card steps of the rows that are more than one card-call row (the reads
// are their rows, run by frames::pace_step).
boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query,
                                                               PaceHeader pace);
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query,
                                                                                PaceHeader pace);
boost::asio::awaitable<Result<commons::VerifyPinResponse>> change_pin_step(
    const CardCall& card, Json<gen_api::ChangePinRequest> body, PaceHeader pace);
boost::asio::awaitable<Result<commons::VerifyPinResponse>> reset_pin_step(
    const CardCall& card, Json<gen_api::ResetPinRequest> body, PaceHeader pace);
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(
    const CardCall& card, Json<gen_api::VerifyPinRequest> body, PaceHeader pace);
boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const CardCall& card, Json<gen_api::AuthenticationRequest> body, PaceHeader pace);
// The signing core's step (frames::SignStep).
boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk);

// The module and its routes, made in luxid_routes.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_luxid
