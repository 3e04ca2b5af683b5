// The remote-loading operations: one unary call of G_RemoteLoading_Service per
// operation, each on a connection of its own that is dropped with the call.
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

// ---- the operations (span g_<op>) ------------------------------------------------

// The session id, trimmed; absent when the reply has none.
boost::asio::awaitable<Result<std::optional<std::string>>> g_open_session(std::string target, std::string reader_id,
                                                                          std::optional<std::int32_t> timeout);
// True once the call succeeded, whatever the reply reports.
boost::asio::awaitable<Result<bool>> g_close_session(std::string target, std::string reader_id,
                                                     std::optional<std::string> session_id);
boost::asio::awaitable<Result<std::optional<bool>>> g_card_present(std::string target, std::string reader_id,
                                                                   std::optional<std::string> session_id);
boost::asio::awaitable<Result<std::optional<std::string>>> g_atr(std::string target, std::string reader_id,
                                                                 std::optional<std::string> session_id);
boost::asio::awaitable<Result<std::vector<CcidFeatureItem>>> g_ccid_features(std::string target,
                                                                             std::string reader_id,
                                                                             std::optional<std::string> session_id);
boost::asio::awaitable<Result<std::optional<std::string>>> g_ccid(std::string target, std::string reader_id,
                                                                  std::optional<std::string> session_id,
                                                                  std::int32_t feature,
                                                                  std::optional<std::string> command);
boost::asio::awaitable<Result<ApduExchangeResponse>> g_command(std::string target, std::string reader_id,
                                                               std::optional<std::string> session_id,
                                                               std::optional<std::string> tx);
boost::asio::awaitable<Result<std::vector<ApduExchangeResponse>>> g_commands(std::string target,
                                                                             std::string reader_id,
                                                                             std::optional<std::string> session_id,
                                                                             std::vector<std::string> tx);
boost::asio::awaitable<Result<ApduExchangeResponse>> g_apdu(std::string target, std::string reader_id,
                                                            std::optional<std::string> session_id, ApduObj apdu);
boost::asio::awaitable<Result<std::vector<ApduExchangeResponse>>> g_apdus(std::string target, std::string reader_id,
                                                                          std::optional<std::string> session_id,
                                                                          std::vector<ApduObj> apdus);

// ---- the reader lookup ---------------------------------------------------------

// The reader holding a card with this id: an unknown or empty reader is
// ReaderError, a card listed without ATR CardNotPresent (no line written).
boost::asio::awaitable<Result<frames::CardInReader>> get_atr_from_reader(std::string target, std::string reader_id);

}  // namespace vrk::modules::mod_relo
