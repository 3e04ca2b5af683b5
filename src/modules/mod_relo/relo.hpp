// The remote-loading messages and conversions: the routes (relo_routes.hpp)
// are card-call rows, one unary call of G_RemoteLoading_Service per route, each
// on a connection of its own that is dropped with the call.
//
// The reply's GoError is never read: every reply that arrives is a success and
// its data fields are converted as sent. A failed connection or call, whatever
// the cause, is SandboxConnectionError. Nothing is retried and no call has a
// deadline (a CCID command on a PIN-pad reader waits for the user).
//
// Sessions live in the card-access service only: the session id is passed
// through, never checked, stored nor tied to a reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/mod_relo/relo_records.hpp"
#include "remoteloading.pb.h"

namespace vrk::modules::mod_relo {

inline constexpr std::string_view kReloLogTarget = "vrk_api::modules::mod_relo::relo";

// ---- request messages (a value absent is not sent, "" an empty wrapper) --------

::remoteloading::GOpenSessionRequest open_session_message(const std::string& reader_id,
                                                          std::optional<std::int32_t> timeout);
// The request of closeSession, cardPresent, atr and ccidFeatures.
::remoteloading::GSessionRequest session_message(const std::string& reader_id,
                                                 const std::optional<std::string>& session_id);
// `feature` is a plain field: 0 is not written.
::remoteloading::GCcidRequest ccid_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                                           std::int32_t feature, const std::optional<std::string>& command);
::remoteloading::GCommandRequest command_message(const std::string& reader_id,
                                                 const std::optional<std::string>& session_id,
                                                 const std::optional<std::string>& tx);
// One wrapper per text, in order; an empty list writes no tag 3.
::remoteloading::GCommandsRequest commands_message(const std::string& reader_id,
                                                   const std::optional<std::string>& session_id,
                                                   const std::vector<std::string>& tx);
// The APDU message: tags 1..6 from cla, ins, p1, p2, data, le.
::remoteloading::Apdu apdu_message(const ApduObj& apdu);
// Tag 3 always sent, an empty APDU message included.
::remoteloading::GApduRequest apdu_request_message(const std::string& reader_id,
                                                   const std::optional<std::string>& session_id, const ApduObj& apdu);
::remoteloading::GApdusRequest apdus_request_message(const std::string& reader_id,
                                                     const std::optional<std::string>& session_id,
                                                     const std::vector<ApduObj>& apdus);

// ---- reply conversions ---------------------------------------------------------

// Each feature number in order: 0, 1 by name, anything else GET_TLV_PROPERTIES.
std::vector<CcidFeatureItem> to_ccid_feature_kinds(const ::remoteloading::GoCcidFeatures& reply);

// The exchanges of a batch in the order received, texts untrimmed.
std::vector<ApduExchangeResponse> to_apdu_exchange_list(const ::remoteloading::GoCommands& reply);
std::vector<ApduExchangeResponse> to_apdu_exchange_list(const ::remoteloading::GoApdus& reply);

// A single exchange (GoCommand, GoApdu): tx, rx, sw trimmed.
ApduExchangeResponse to_apdu_exchange(const ::remoteloading::GoCommand& reply);
ApduExchangeResponse to_apdu_exchange(const ::remoteloading::GoApdu& reply);

}  // namespace vrk::modules::mod_relo
