// The Luxembourg eID module's route set (luxid_routes.cpp), under the path
// segment "luxeid", in the module's own registration order. Its card is reached
// over PACE (frames::pace_row); the steps below are the rows that make more
// than one card call. The PIN change and the PIN reset take their PINs, new PIN
// and PUK from the body only, each decrypted alone (one that fails is left out).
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
#include "modules/frames/token_route_set.hpp"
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
