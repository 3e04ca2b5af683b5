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

// The registration order.
inline constexpr auto kOrder = [] {
    using enum frames::TokenRow;
    return std::array{biometric, picture, address, all_data, root, authentication, encryption, issuer,
                      intermediate, non_repudiation, cert_list, reset_bulk_pin, info, supported_algorithms,
                      change_pin, reset_pin, pin_counter, verify_pin, sign, sign_raw, authenticate};
}();

inline constexpr frames::TokenRows kRows{
    .all_data = frames::pace_row<frames::Counted::read, all_data_step>,
    .address = frames::unsupported_read("read-address unsupported"),
    .picture = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadPicture>>,
    .biometric = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadBiometric>>,
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadAuthenticationCertificate>>,
    .non_repudiation =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadNonRepudiationCertificate>>,
    .issuer = frames::unsupported_read("issuer certificate unsupported"),
    .root = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadRootCertificates>>,
    .intermediate = frames::unsupported_read("intermediate certificate unsupported"),
    .encryption = frames::unsupported_read("encryption certificate unsupported"),
    .cert_list = frames::pace_row<frames::Counted::read, all_certs_step>,
    .verify_pin = frames::pace_row<frames::Counted::verify_pin, verify_pin_step>,
    .sign = frames::sign_row<sign_step, luxid::kLuxidSigning>,
    .sign_raw = frames::sign_row<sign_step, luxid::kLuxidSigning>,
    .authenticate = frames::pace_row<frames::Counted::authenticate, authenticate_step>,
    .supported_algorithms =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadSupportedAlgorithms>>.named(
            "read_supported_alogrithms"),
    .change_pin = frames::pace_row<frames::Counted::update_pin, change_pin_step>,
    .reset_pin = frames::pace_row<frames::Counted::reset_pin, reset_pin_step>,
    .pin_counter =
        frames::pace_row<frames::Counted::read,
                         &frames::pace_body_step<luxid::kReadPinTryCounter, gen_api::GetPinTryCounterRequest>>,
    .order = kOrder,
    .path_name = luxid::kLuxidPathName,
};

inline constexpr auto kRoutes = frames::token_routes<luxid::kLuxidCard, kRows>();
inline constexpr gen_api::Module kModule = frames::card_module(luxid::kLuxidCard, kRoutes);

}  // namespace vrk::modules::mod_luxid
