// The Belgian eID module's routes, inside "/v3" under its token path
// ("/modules/beid/apps/token/"), from its route set (frames::token_routes).
// Each reading row runs the card route frame (modules/frames/card_route.hpp):
// the reader lookup with the generation choice (beid.hpp), the "using reader"
// line, the card-call row of the card's generation (beid_card.hpp,
// frames/card_read.hpp), one READ count for "beid", the signed answer.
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

#include <array>
#include <cstddef>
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

// The debug form of a filter: None, or Some(["a", "b"]) with every value quoted.
std::string filter_debug_form(const std::optional<std::vector<std::string>>& filter);
// INFO "Query input: <debug form of the filter>".
void log_query_input(const Query<FilterQuery>& query);
// Hands a copy of the data to the external storage and waits for it.
boost::asio::awaitable<void> export_all_data(const commons::AllData& data);

// The rows, in registration order (beid_routes.cpp: the module's route set).
inline constexpr std::size_t kRouteCount = 21;
extern const std::array<gen_api::Route, kRouteCount> kRoutes;

inline constexpr gen_api::Module kModule = frames::card_module(beid::kBeidModule, kRoutes);

}  // namespace vrk::modules::mod_beid
