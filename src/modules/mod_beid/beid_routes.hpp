// The Belgian eID module's reading routes, from its route set
// (frames::token_routes, beid_routes.cpp): the card-call row of the card's
// generation (beid_card.hpp) on the card route frame. all-data logs its filter
// first and then hands the data to the external storage. The PIN, signing and
// authentication rows are in beid_pin_routes.hpp.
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
#include "modules/frames/token_signing.hpp"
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
