/*
 * Holds the checks for required body elements and the table that binds each remote-loading path to
 * its card-call row. A table entry names the row, the body type it is read into and, for three
 * routes, a check from this file. The check runs before the reader lookup, and the row's request
 * builder relies on it when it unwraps the optional element.
 */
#include "modules/mod_relo/relo_routes.hpp"

#include <utility>

namespace vrk::modules::mod_relo {

Result<void> commands_given(const Json<CommandsRequest>& body) {
    // Only absence is refused: {"tx": []} passes and gives a request without texts. The g_commands
    // row calls tx.value(), which throws on an empty optional, so this test must come first.
    if (!body.value.tx) return VRKError::InvalidInput;
    return {};
}

Result<void> apdu_given(const Json<ApduRequest>& body) {
    // {"apdu": {}} passes, since an object without fields is still a value.
    if (!body.value.apdu) return VRKError::InvalidInput;
    return {};
}

Result<void> apdus_given(const Json<ApdusRequest>& body) {
    // The presence test must stay on the left, as it keeps empty() from reaching into an absent
    // list. [{}] passes, having one element.
    if (!body.value.apdu || body.value.apdu->empty()) return VRKError::InvalidInput;
    return {};
}

namespace {

// A new entry whose row unwraps an optional with value() needs its check as the last template
// argument, as the commands, apdu and apdus entries have.
constexpr gen_api::Route kRoutes[] = {
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_open_session, OpenSessionRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/open-session", "post_open_session"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_close_session, CloseSessionRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/close-session", "post_close_session"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_card_present, CloseSessionRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/card-present", "post_card_present"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_atr, AtrRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/atr", "post_atr"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_ccid_features, CcidFeaturesRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/ccid-features", "post_ccid_features"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_ccid, CcidRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/ccid", "post_ccid"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_command, CommandRequest>>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/command", "post_command"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_commands, CommandsRequest>,
                       commands_given>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/commands", "post_commands"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_apdu, ApduRequest>, apdu_given>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/apdu", "post_apdu"),
    frames::card_route<kRelo, frames::Counted::none, &frames::body_step<rows::g_apdus, ApdusRequest>, apdus_given>(
        "POST", "/modules/remoteloading/apps/hsm/readers/{reader_id}/apdus", "post_apdus"),
};

}  // namespace

// The extern declaration in the header gives this constant external linkage; constexpr alone would
// keep it local to this source file.
constexpr gen_api::Module kModule = frames::card_module(kRelo, kRoutes);

}  // namespace vrk::modules::mod_relo
