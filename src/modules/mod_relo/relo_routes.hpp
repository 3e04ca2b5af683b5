// The remote-loading module: ten POST routes under
// "/modules/remoteloading/apps/hsm/readers/{reader_id}/" inside "/v3", each on
// the card route frame. Where it differs from other card modules, the rows say
// so: no usage counter, no PIN, no lock; the batch routes check their required
// element in the handler's span, before the reader lookup (InvalidInput).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/mod_relo/relo.hpp"
#include "modules/mod_relo/relo_records.hpp"

namespace vrk::modules::mod_relo {

using frames::CardCall;
using gen_api::Json;

inline constexpr frames::CardModule kRelo{"remoteloading", kReloLogTarget, &get_atr_from_reader};

boost::asio::awaitable<Result<OpenSessionResponse>> open_session_step(const CardCall& card,
                                                                      Json<OpenSessionRequest> body);
boost::asio::awaitable<Result<CloseSessionResponse>> close_session_step(const CardCall& card,
                                                                        Json<CloseSessionRequest> body);
boost::asio::awaitable<Result<CardPresentResponse>> card_present_step(const CardCall& card,
                                                                      Json<CloseSessionRequest> body);
boost::asio::awaitable<Result<AtrResponse>> atr_step(const CardCall& card, Json<AtrRequest> body);
boost::asio::awaitable<Result<CcidFeaturesResponse>> ccid_features_step(const CardCall& card,
                                                                        Json<CcidFeaturesRequest> body);
boost::asio::awaitable<Result<CcidResponse>> ccid_step(const CardCall& card, Json<CcidRequest> body);
boost::asio::awaitable<Result<ApduExchangeResponse>> command_step(const CardCall& card, Json<CommandRequest> body);
boost::asio::awaitable<Result<ApduExchangesResponse>> commands_step(const CardCall& card,
                                                                    Json<CommandsRequest> body);
boost::asio::awaitable<Result<ApduExchangeResponse>> apdu_step(const CardCall& card, Json<ApduRequest> body);
boost::asio::awaitable<Result<ApduExchangesResponse>> apdus_step(const CardCall& card, Json<ApdusRequest> body);

// The required elements, checked before the lookup: InvalidInput when missing.
Result<void> commands_given(const Json<CommandsRequest>& body);  // "tx" absent or null
Result<void> apdu_given(const Json<ApduRequest>& body);          // "apdu" absent or null
Result<void> apdus_given(const Json<ApdusRequest>& body);        // "apdu" absent, null or []

#define VRK_RELO_PATH(op) "/modules/remoteloading/apps/hsm/readers/{reader_id}/" op

inline constexpr gen_api::Route kRoutes[] = {
    frames::card_route<kRelo, frames::Counted::none, open_session_step>("POST", VRK_RELO_PATH("open-session"),
                                                                        "post_open_session"),
    frames::card_route<kRelo, frames::Counted::none, close_session_step>("POST", VRK_RELO_PATH("close-session"),
                                                                         "post_close_session"),
    frames::card_route<kRelo, frames::Counted::none, card_present_step>("POST", VRK_RELO_PATH("card-present"),
                                                                        "post_card_present"),
    frames::card_route<kRelo, frames::Counted::none, atr_step>("POST", VRK_RELO_PATH("atr"), "post_atr"),
    frames::card_route<kRelo, frames::Counted::none, ccid_features_step>("POST", VRK_RELO_PATH("ccid-features"),
                                                                         "post_ccid_features"),
    frames::card_route<kRelo, frames::Counted::none, ccid_step>("POST", VRK_RELO_PATH("ccid"), "post_ccid"),
    frames::card_route<kRelo, frames::Counted::none, command_step>("POST", VRK_RELO_PATH("command"), "post_command"),
    frames::card_route<kRelo, frames::Counted::none, commands_step, commands_given>(
        "POST", VRK_RELO_PATH("commands"), "post_commands"),
    frames::card_route<kRelo, frames::Counted::none, apdu_step, apdu_given>("POST", VRK_RELO_PATH("apdu"),
                                                                            "post_apdu"),
    frames::card_route<kRelo, frames::Counted::none, apdus_step, apdus_given>("POST", VRK_RELO_PATH("apdus"),
                                                                              "post_apdus"),
};

#undef VRK_RELO_PATH

inline constexpr gen_api::Module kModule = frames::card_module(kRelo, kRoutes);

}  // namespace vrk::modules::mod_relo
