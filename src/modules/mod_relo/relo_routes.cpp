#include "modules/mod_relo/relo_routes.hpp"

#include <utility>

namespace vrk::modules::mod_relo {

boost::asio::awaitable<Result<OpenSessionResponse>> open_session_step(const CardCall& card,
                                                                      Json<OpenSessionRequest> body) {
    auto opening = g_open_session(card.target, card.reader_id, body.value.timeout);
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened.error();
    co_return OpenSessionResponse{std::move(*opened)};
}

boost::asio::awaitable<Result<CloseSessionResponse>> close_session_step(const CardCall& card,
                                                                        Json<CloseSessionRequest> body) {
    auto closing = g_close_session(card.target, card.reader_id, std::move(body.value.session_id));
    auto closed = co_await std::move(closing);
    if (!closed) co_return closed.error();
    co_return CloseSessionResponse{*closed};
}

boost::asio::awaitable<Result<CardPresentResponse>> card_present_step(const CardCall& card,
                                                                      Json<CloseSessionRequest> body) {
    auto asking = g_card_present(card.target, card.reader_id, std::move(body.value.session_id));
    auto present = co_await std::move(asking);
    if (!present) co_return present.error();
    co_return CardPresentResponse{*present};
}

boost::asio::awaitable<Result<AtrResponse>> atr_step(const CardCall& card, Json<AtrRequest> body) {
    auto reading = g_atr(card.target, card.reader_id, std::move(body.value.session_id));
    auto atr = co_await std::move(reading);
    if (!atr) co_return atr.error();
    co_return AtrResponse{std::move(*atr)};
}

boost::asio::awaitable<Result<CcidFeaturesResponse>> ccid_features_step(const CardCall& card,
                                                                        Json<CcidFeaturesRequest> body) {
    auto listing = g_ccid_features(card.target, card.reader_id, std::move(body.value.session_id));
    auto features = co_await std::move(listing);
    if (!features) co_return features.error();
    co_return CcidFeaturesResponse{std::move(*features)};
}

boost::asio::awaitable<Result<CcidResponse>> ccid_step(const CardCall& card, Json<CcidRequest> body) {
    auto sending = g_ccid(card.target, card.reader_id, std::move(body.value.session_id), body.value.feature,
                          std::move(body.value.command));
    auto answer = co_await std::move(sending);
    if (!answer) co_return answer.error();
    co_return CcidResponse{std::move(*answer)};
}

boost::asio::awaitable<Result<ApduExchangeResponse>> command_step(const CardCall& card, Json<CommandRequest> body) {
    auto sending = g_command(card.target, card.reader_id, std::move(body.value.session_id), std::move(body.value.tx));
    co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<ApduExchangesResponse>> commands_step(const CardCall& card,
                                                                    Json<CommandsRequest> body) {
    auto sending = g_commands(card.target, card.reader_id, std::move(body.value.session_id),
                              std::move(body.value.tx).value());
    auto exchanges = co_await std::move(sending);
    if (!exchanges) co_return exchanges.error();
    co_return ApduExchangesResponse{std::move(*exchanges)};
}

boost::asio::awaitable<Result<ApduExchangeResponse>> apdu_step(const CardCall& card, Json<ApduRequest> body) {
    auto sending = g_apdu(card.target, card.reader_id, std::move(body.value.session_id),
                          std::move(body.value.apdu).value());
    co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<ApduExchangesResponse>> apdus_step(const CardCall& card, Json<ApdusRequest> body) {
    auto sending = g_apdus(card.target, card.reader_id, std::move(body.value.session_id),
                           std::move(body.value.apdu).value());
    auto exchanges = co_await std::move(sending);
    if (!exchanges) co_return exchanges.error();
    co_return ApduExchangesResponse{std::move(*exchanges)};
}

Result<void> commands_given(const Json<CommandsRequest>& body) {
    if (!body.value.tx) return VRKError::InvalidInput;
    return {};
}

Result<void> apdu_given(const Json<ApduRequest>& body) {
    if (!body.value.apdu) return VRKError::InvalidInput;
    return {};
}

Result<void> apdus_given(const Json<ApdusRequest>& body) {
    if (!body.value.apdu || body.value.apdu->empty()) return VRKError::InvalidInput;
    return {};
}

}  // namespace vrk::modules::mod_relo
