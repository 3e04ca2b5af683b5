// The Belgian eID module's reading routes, inside "/v3" under
// "/modules/beid/apps/token/readers/{reader_id}/". Each row runs the card
// route frame (modules/frames/card_route.hpp): the reader lookup with the
// generation choice (beid.hpp), the "using reader" line, one card operation of
// the card's generation (beidv17:: or beidv18::), one READ count for "beid",
// the signed answer.
//
//   all-data              AllData (query "filter", repeatable; logged first;
//                         the data then goes to the external storage)
//   address, picture, biometric             AddressData, PictureData, BiometricData
//   cert-list             AllCertificatesResponse (query "filter", repeatable)
//   root-cert, authentication-cert, encryption-cert, nonrepudiation-cert,
//   intermediate-certs    CertificatesResponse with one certificate
//   info                  ModuleInfo
//   version               VersionData
//   supported-algorithms  AlgorithmReferencesResponse, "ref" always written
//
// Then the PIN, signing and authentication rows (beid_pin_routes.hpp) and the
// bulk-PIN reset, which addresses no reader.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/models.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/token_routes.hpp"
#include "modules/mod_beid/beid.hpp"
#include "modules/mod_beid/beid_pin_routes.hpp"

namespace vrk::modules::mod_beid {

using frames::CardCall;
using gen_api::FilterQuery;
using gen_api::Query;

// The card steps of the rows.
boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query);
boost::asio::awaitable<Result<commons::AddressData>> address_step(const CardCall& card);
boost::asio::awaitable<Result<commons::PictureData>> picture_step(const CardCall& card);
boost::asio::awaitable<Result<commons::BiometricData>> biometric_step(const CardCall& card);
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query);
boost::asio::awaitable<Result<commons::CertificatesResponse>> root_certificate_step(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> authentication_certificate_step(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> encryption_certificate_step(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> non_repudiation_certificate_step(const CardCall& card);
boost::asio::awaitable<Result<commons::CertificatesResponse>> intermediate_certificate_step(const CardCall& card);
boost::asio::awaitable<Result<commons::ModuleInfo>> token_info_step(const CardCall& card);
boost::asio::awaitable<Result<commons::VersionData>> version_step(const CardCall& card);
boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms_step(const CardCall& card);

// The debug form of a filter: None, or Some(["a", "b"]) with every value quoted.
std::string filter_debug_form(const std::optional<std::vector<std::string>>& filter);
// INFO "Query input: <debug form of the filter>".
void log_query_input(const Query<FilterQuery>& query);
// Hands a copy of the data to the external storage and waits for it.
boost::asio::awaitable<void> export_all_data(const commons::AllData& data);

namespace route_rows {
using frames::card_route;
using frames::Counted;
inline constexpr const frames::CardModule& M = beid::kBeidModule;
}  // namespace route_rows

inline constexpr gen_api::Route kRoutes[] = {
    route_rows::card_route<route_rows::M, route_rows::Counted::read, all_data_step, log_query_input, export_all_data>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/all-data", "read_all_data"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, address_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/address", "read_address"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, picture_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/picture", "read_picture"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, biometric_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/biometric", "read_biometric"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, all_certs_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/cert-list", "read_all_certs"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, root_certificate_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/root-cert", "read_root_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, authentication_certificate_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/authentication-cert", "read_authentication_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, encryption_certificate_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/encryption-cert", "read_encryption_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, non_repudiation_certificate_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/nonrepudiation-cert",
        "read_non_repudiation_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, intermediate_certificate_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/intermediate-certs", "read_intermediate_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, token_info_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/info", "read_token_info"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, version_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/version", "read_version"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, supported_algorithms_step>(
        "GET", "/modules/beid/apps/token/readers/{reader_id}/supported-algorithms", "read_supported_alogrithms"),
    route_rows::card_route<route_rows::M, route_rows::Counted::verify_pin, verify_pin_step>(
        "POST", "/modules/beid/apps/token/readers/{reader_id}/verify-pin", "post_verify_pin"),
    frames::sign_route<route_rows::M, sign_step, frames::SignInput::digest>(
        "/modules/beid/apps/token/readers/{reader_id}/sign", "post_sign"),
    frames::sign_route<route_rows::M, sign_step, frames::SignInput::raw_data>(
        "/modules/beid/apps/token/readers/{reader_id}/sign_raw", "post_sign_raw"),
    route_rows::card_route<route_rows::M, route_rows::Counted::authenticate, authenticate_step>(
        "POST", "/modules/beid/apps/token/readers/{reader_id}/authenticate", "post_authenticate"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", "/modules/beid/apps/token/readers/{reader_id}/change-pin", "post_change_pin"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", "/modules/beid/apps/token/readers/{reader_id}/reset-pin", "post_reset_pin"),
    frames::reset_bulk_pin_route("/modules/beid/apps/token/reset-bulk-pin", "get_reset_bulk_pin"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", "/modules/beid/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"),
};

inline constexpr gen_api::Module kModule = frames::card_module(beid::kBeidModule, kRoutes);

}  // namespace vrk::modules::mod_beid
