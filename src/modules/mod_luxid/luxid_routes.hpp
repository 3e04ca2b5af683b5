// The Luxembourg eID module's routes, inside "/v3" under
// "/modules/luxeid/apps/token", in the order they are registered. The reads
// reach the card over PACE (frames::pace_route): the PACE header, its kind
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

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/models.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_paths.hpp"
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

// The INFO texts of the reads the card does not offer.
inline constexpr std::string_view kAddressUnsupported = "read-address unsupported";
inline constexpr std::string_view kIntermediateUnsupported = "intermediate certificate unsupported";
inline constexpr std::string_view kEncryptionUnsupported = "encryption certificate unsupported";
inline constexpr std::string_view kIssuerUnsupported = "issuer certificate unsupported";

namespace route_rows {
using frames::Counted;
using frames::info_route;
using frames::pace_body_step;
using frames::pace_step;
using frames::pace_route;
using frames::reset_bulk_pin_route;
using frames::sign_route;
using frames::SignInput;
using frames::unsupported_read_route;
inline constexpr const frames::TokenModule& M = luxid::kLuxid;
// The full path of a row from its tail.
template <const std::string_view& Tail>
inline constexpr std::string_view path = frames::token_path<luxid::kLuxidPathName, Tail>;
}  // namespace route_rows

inline constexpr gen_api::Route kRoutes[] = {
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadBiometric>>(
        "GET", route_rows::path<frames::tails::biometric>, "read_biometric"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadPicture>>(
        "GET", route_rows::path<frames::tails::picture>, "read_picture"),
    route_rows::unsupported_read_route<route_rows::M, kAddressUnsupported>(
        "GET", route_rows::path<frames::tails::address>, "read_address"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read, all_data_step>(
        "GET", route_rows::path<frames::tails::all_data>, "read_all_data"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadRootCertificates>>(
        "GET", route_rows::path<frames::tails::root>, "read_root_certificate"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadAuthenticationCertificate>>(
        "GET", route_rows::path<frames::tails::authentication>,
        "read_authentication_certificate"),
    route_rows::unsupported_read_route<route_rows::M, kEncryptionUnsupported>(
        "GET", route_rows::path<frames::tails::encryption>, "read_encryption_certificate"),
    route_rows::unsupported_read_route<route_rows::M, kIssuerUnsupported>(
        "GET", route_rows::path<frames::tails::issuer>, "read_issuer_certificate"),
    route_rows::unsupported_read_route<route_rows::M, kIntermediateUnsupported>(
        "GET", route_rows::path<frames::tails::intermediate>, "read_intermediate_certificate"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadNonRepudiationCertificate>>(
        "GET", route_rows::path<frames::tails::non_repudiation>,
        "read_non_repudiation_certificate"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read, all_certs_step>(
        "GET", route_rows::path<frames::tails::cert_list>, "read_all_certs"),
    route_rows::reset_bulk_pin_route(route_rows::path<frames::tails::reset_bulk_pin>, "get_reset_bulk_pin"),
    route_rows::info_route<route_rows::M>("GET", route_rows::path<frames::tails::info>,
                                          "read_token_info"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_step<luxid::kReadSupportedAlgorithms>>(
        "GET", route_rows::path<frames::tails::supported_algorithms>, "read_supported_alogrithms"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::update_pin, change_pin_step>(
        "POST", route_rows::path<frames::tails::change_pin>, "post_change_pin"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::reset_pin, reset_pin_step>(
        "POST", route_rows::path<frames::tails::reset_pin>, "post_reset_pin"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::read,
                           &route_rows::pace_body_step<luxid::kReadPinTryCounter, gen_api::GetPinTryCounterRequest>>(
        "POST", route_rows::path<frames::tails::pin_counter>, "post_pin_counter"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::verify_pin, verify_pin_step>(
        "POST", route_rows::path<frames::tails::verify_pin>, "post_verify_pin"),
    route_rows::sign_route<luxid::kLuxidCard, sign_step, route_rows::SignInput::digest, luxid::kLuxidSigning>(
        route_rows::path<frames::tails::sign>, "post_sign"),
    route_rows::sign_route<luxid::kLuxidCard, sign_step, route_rows::SignInput::raw_data, luxid::kLuxidSigning>(
        route_rows::path<frames::tails::sign_raw>, "post_sign_raw"),
    route_rows::pace_route<route_rows::M, route_rows::Counted::authenticate, authenticate_step>(
        "POST", route_rows::path<frames::tails::authenticate>, "post_authenticate"),
};

inline constexpr gen_api::Module kModule = frames::token_module(luxid::kLuxid, kRoutes);

}  // namespace vrk::modules::mod_luxid
