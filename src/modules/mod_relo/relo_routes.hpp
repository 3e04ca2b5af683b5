// The remote-loading module: ten POST routes under
// "/modules/remoteloading/apps/hsm/readers/{reader_id}/" inside "/v3", each on
// the card route frame. Where it differs from other card modules, the rows say
// so: no usage counter, no PIN, no lock; the batch routes check their required
// element in the handler's span, before the reader lookup (InvalidInput).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/replies.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/remoteloading.hpp"
#include "modules/mod_relo/relo.hpp"
#include "modules/mod_relo/relo_records.hpp"

namespace vrk::modules::mod_relo {

using frames::CardCall;
using gen_api::Json;

// An unlisted reader and a reader without a card are told apart by nobody
// (ReaderError); a card without an ATR is no card (CardNotPresent, no line).
inline constexpr frames::CardModule kRelo{
    .name = "remoteloading", .target = kReloLogTarget, .lookup = {.no_atr = VRKError::CardNotPresent}};

namespace rl = ::remoteloading;
using methods = mod_grpc::methods::remoteloading::G_RemoteLoading_Service;

// The card-call rows (frames/card_read.hpp): span g_<op>, the request from the
// reader and the body, the reply's conversion into the answer. The reply's
// GoError is never read.
namespace rows {
using frames::CardRead;

inline constexpr CardRead g_open_session{
    kReloLogTarget, "g_open_session", methods::openSession,
    [](const std::string& reader, const OpenSessionRequest& body) {
        return open_session_message(reader, body.timeout);
    },
    // The session id, trimmed; absent when the reply has none.
    [](const rl::GoOpenSession& reply) {
        return OpenSessionResponse{frames::to_trimmed_text<&rl::GoOpenSession::has_session_id, &rl::GoOpenSession::session_id>(reply)};
    }};

inline constexpr CardRead g_close_session{
    kReloLogTarget, "g_close_session", methods::closeSession,
    [](const std::string& reader, const CloseSessionRequest& body) { return session_message(reader, body.session_id); },
    // True once the call succeeded, whatever the reply reports.
    [](const rl::GoCloseSession&) { return CloseSessionResponse{true}; }};

inline constexpr CardRead g_card_present{
    kReloLogTarget, "g_card_present", methods::cardPresent,
    [](const std::string& reader, const CloseSessionRequest& body) { return session_message(reader, body.session_id); },
    [](const rl::GoCardPresent& reply) {
        return CardPresentResponse{mod_grpc::opt(reply, &rl::GoCardPresent::has_present, &rl::GoCardPresent::present)};
    }};

inline constexpr CardRead g_atr{
    kReloLogTarget, "g_atr", methods::atr,
    [](const std::string& reader, const AtrRequest& body) { return session_message(reader, body.session_id); },
    [](const rl::GoAtr& reply) { return AtrResponse{frames::to_trimmed_text<&rl::GoAtr::has_atr, &rl::GoAtr::atr>(reply)}; }};

inline constexpr CardRead g_ccid_features{
    kReloLogTarget, "g_ccid_features", methods::ccidFeatures,
    [](const std::string& reader, const CcidFeaturesRequest& body) { return session_message(reader, body.session_id); },
    [](const rl::GoCcidFeatures& reply) { return CcidFeaturesResponse{to_ccid_feature_kinds(reply)}; }};

inline constexpr CardRead g_ccid{
    kReloLogTarget, "g_ccid", methods::ccid,
    [](const std::string& reader, const CcidRequest& body) {
        return ccid_message(reader, body.session_id, body.feature, body.command);
    },
    [](const rl::GoCcid& reply) {
        return CcidResponse{frames::to_trimmed_text<&rl::GoCcid::has_response, &rl::GoCcid::response>(reply)};
    }};

inline constexpr CardRead g_command{
    kReloLogTarget, "g_command", methods::command,
    [](const std::string& reader, const CommandRequest& body) {
        return command_message(reader, body.session_id, body.tx);
    },
    [](const rl::GoCommand& reply) { return to_apdu_exchange(reply); }};

// "tx" is there: commands_given ran before the lookup.
inline constexpr CardRead g_commands{
    kReloLogTarget, "g_commands", methods::commands,
    [](const std::string& reader, const CommandsRequest& body) {
        return commands_message(reader, body.session_id, body.tx.value());
    },
    [](const rl::GoCommands& reply) { return ApduExchangesResponse{to_apdu_exchange_list(reply)}; }};

// "apdu" is there: apdu_given ran before the lookup.
inline constexpr CardRead g_apdu{
    kReloLogTarget, "g_apdu", methods::apdu,
    [](const std::string& reader, const ApduRequest& body) {
        return apdu_request_message(reader, body.session_id, body.apdu.value());
    },
    [](const rl::GoApdu& reply) { return to_apdu_exchange(reply); }};

// "apdu" is there: apdus_given ran before the lookup.
inline constexpr CardRead g_apdus{
    kReloLogTarget, "g_apdus", methods::apdus,
    [](const std::string& reader, const ApdusRequest& body) {
        return apdus_request_message(reader, body.session_id, body.apdu.value());
    },
    [](const rl::GoApdus& reply) { return ApduExchangesResponse{to_apdu_exchange_list(reply)}; }};
}  // namespace rows

// The required elements, checked before the lookup: InvalidInput when missing.
Result<void> commands_given(const Json<CommandsRequest>& body);  // "tx" absent or null
Result<void> apdu_given(const Json<ApduRequest>& body);          // "apdu" absent or null
Result<void> apdus_given(const Json<ApdusRequest>& body);        // "apdu" absent, null or []

// The module and its routes, made in relo_routes.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_relo
