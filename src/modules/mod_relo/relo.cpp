#include "modules/mod_relo/relo.hpp"

#include <utility>

#include "commons/eid_records.hpp"
#include "core/log.hpp"
#include "modules/frames/open_card.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/remoteloading.hpp"

namespace vrk::modules::mod_relo {

namespace rl = ::remoteloading;
namespace methods = mod_grpc::methods::remoteloading;

namespace {

template <class Message>
void set_session(Message& m, const std::optional<std::string>& session_id) {
    if (session_id) m.mutable_session_id()->set_value(*session_id);
}

void set_text(google::protobuf::StringValue* wrapper, const std::string& text) { wrapper->set_value(text); }

ApduExchangeResponse exchange_of(commons::TextTriple texts) {
    return {std::move(texts.first), std::move(texts.second), std::move(texts.third)};
}

template <class Reply>
std::vector<ApduExchangeResponse> exchanges_of(const Reply& reply) {
    std::vector<ApduExchangeResponse> list;
    list.reserve(static_cast<std::size_t>(reply.response_apdu_size()));
    for (const rl::ApduResponse& item : reply.response_apdu()) {
        list.push_back({mod_grpc::opt(item, &rl::ApduResponse::has_tx, &rl::ApduResponse::tx),
                        mod_grpc::opt(item, &rl::ApduResponse::has_rx, &rl::ApduResponse::rx),
                        mod_grpc::opt(item, &rl::ApduResponse::has_sw, &rl::ApduResponse::sw)});
    }
    return list;
}

// One call of the service; every failure is SandboxConnectionError and the
// reply's GoError is left alone.
template <class Request, class Reply>
boost::asio::awaitable<Result<Reply>> remote_call(std::string target, const mod_grpc::Method<Request, Reply>& method,
                                                  Request request) {
    auto calling = mod_grpc::card_call(target, method, request, VRKError::SandboxConnectionError,
                                       mod_grpc::go_error::ignore);
    co_return co_await std::move(calling);
}

// An unlisted reader and a reader without a card are told apart by nobody; a
// card without an ATR is no card.
constexpr frames::CardLookup kLookup{
    .no_reader = VRKError::ReaderError,
    .no_card = VRKError::ReaderError,
    .no_atr = VRKError::CardNotPresent,
    .using_reader = nullptr,
};

}  // namespace

// ---- request messages -------------------------------------------------------------

rl::GOpenSessionRequest open_session_message(const std::string& reader_id, std::optional<std::int32_t> timeout) {
    rl::GOpenSessionRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    if (timeout) m.mutable_timeout()->set_value(*timeout);
    return m;
}

rl::GSessionRequest session_message(const std::string& reader_id, const std::optional<std::string>& session_id) {
    rl::GSessionRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    return m;
}

rl::GCcidRequest ccid_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                              std::int32_t feature, const std::optional<std::string>& command) {
    rl::GCcidRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    m.set_feature(feature);
    if (command) set_text(m.mutable_command(), *command);
    return m;
}

rl::GCommandRequest command_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& tx) {
    rl::GCommandRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    if (tx) set_text(m.mutable_tx(), *tx);
    return m;
}

rl::GCommandsRequest commands_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& tx) {
    rl::GCommandsRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    for (const std::string& text : tx) set_text(m.add_tx(), text);
    return m;
}

rl::Apdu apdu_message(const ApduObj& apdu) {
    rl::Apdu m;
    if (apdu.cla) set_text(m.mutable_cla(), *apdu.cla);
    if (apdu.ins) set_text(m.mutable_ins(), *apdu.ins);
    if (apdu.p1) set_text(m.mutable_p1(), *apdu.p1);
    if (apdu.p2) set_text(m.mutable_p2(), *apdu.p2);
    if (apdu.data) set_text(m.mutable_data(), *apdu.data);
    if (apdu.le) set_text(m.mutable_le(), *apdu.le);
    return m;
}

rl::GApduRequest apdu_request_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                                      const ApduObj& apdu) {
    rl::GApduRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    *m.mutable_apdu() = apdu_message(apdu);
    return m;
}

rl::GApdusRequest apdus_request_message(const std::string& reader_id, const std::optional<std::string>& session_id,
                                        const std::vector<ApduObj>& apdus) {
    rl::GApdusRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    set_session(m, session_id);
    for (const ApduObj& apdu : apdus) *m.add_apdu() = apdu_message(apdu);
    return m;
}

// ---- reply conversions -------------------------------------------------------------

std::vector<CcidFeatureItem> to_ccid_feature_kinds(const rl::GoCcidFeatures& reply) {
    std::vector<CcidFeatureItem> items;
    items.reserve(static_cast<std::size_t>(reply.features_size()));
    for (const rl::CcidFeature& f : reply.features()) items.push_back({ccid_feature_kind(f.feature())});
    return items;
}

std::vector<ApduExchangeResponse> to_apdu_exchange_list(const rl::GoCommands& reply) { return exchanges_of(reply); }
std::vector<ApduExchangeResponse> to_apdu_exchange_list(const rl::GoApdus& reply) { return exchanges_of(reply); }

ApduExchangeResponse to_apdu_exchange(const rl::GoCommand& reply) { return exchange_of(commons::to_text_triple(reply)); }
ApduExchangeResponse to_apdu_exchange(const rl::GoApdu& reply) { return exchange_of(commons::to_text_triple(reply)); }

// ---- the operations -----------------------------------------------------------------

boost::asio::awaitable<Result<std::optional<std::string>>> g_open_session(std::string target, std::string reader_id,
                                                                          std::optional<std::int32_t> timeout) {
    log::Span span(kReloLogTarget, "g_open_session");
    auto calling = remote_call(std::move(target), methods::openSession, open_session_message(reader_id, timeout));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return commons::to_trimmed_text(*reply);
}

boost::asio::awaitable<Result<bool>> g_close_session(std::string target, std::string reader_id,
                                                     std::optional<std::string> session_id) {
    log::Span span(kReloLogTarget, "g_close_session");
    auto calling = remote_call(std::move(target), methods::closeSession, session_message(reader_id, session_id));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return true;
}

boost::asio::awaitable<Result<std::optional<bool>>> g_card_present(std::string target, std::string reader_id,
                                                                   std::optional<std::string> session_id) {
    log::Span span(kReloLogTarget, "g_card_present");
    auto calling = remote_call(std::move(target), methods::cardPresent, session_message(reader_id, session_id));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return mod_grpc::opt(*reply, &rl::GoCardPresent::has_present, &rl::GoCardPresent::present);
}

boost::asio::awaitable<Result<std::optional<std::string>>> g_atr(std::string target, std::string reader_id,
                                                                 std::optional<std::string> session_id) {
    log::Span span(kReloLogTarget, "g_atr");
    auto calling = remote_call(std::move(target), methods::atr, session_message(reader_id, session_id));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return commons::to_trimmed_text(*reply);
}

boost::asio::awaitable<Result<std::vector<CcidFeatureItem>>> g_ccid_features(std::string target,
                                                                             std::string reader_id,
                                                                             std::optional<std::string> session_id) {
    log::Span span(kReloLogTarget, "g_ccid_features");
    auto calling = remote_call(std::move(target), methods::ccidFeatures, session_message(reader_id, session_id));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_ccid_feature_kinds(*reply);
}

boost::asio::awaitable<Result<std::optional<std::string>>> g_ccid(std::string target, std::string reader_id,
                                                                  std::optional<std::string> session_id,
                                                                  std::int32_t feature,
                                                                  std::optional<std::string> command) {
    log::Span span(kReloLogTarget, "g_ccid");
    auto calling =
        remote_call(std::move(target), methods::ccid, ccid_message(reader_id, session_id, feature, command));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return commons::to_trimmed_text(*reply);
}

boost::asio::awaitable<Result<ApduExchangeResponse>> g_command(std::string target, std::string reader_id,
                                                               std::optional<std::string> session_id,
                                                               std::optional<std::string> tx) {
    log::Span span(kReloLogTarget, "g_command");
    auto calling = remote_call(std::move(target), methods::command, command_message(reader_id, session_id, tx));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_apdu_exchange(*reply);
}

boost::asio::awaitable<Result<std::vector<ApduExchangeResponse>>> g_commands(std::string target,
                                                                             std::string reader_id,
                                                                             std::optional<std::string> session_id,
                                                                             std::vector<std::string> tx) {
    log::Span span(kReloLogTarget, "g_commands");
    auto calling = remote_call(std::move(target), methods::commands, commands_message(reader_id, session_id, tx));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_apdu_exchange_list(*reply);
}

boost::asio::awaitable<Result<ApduExchangeResponse>> g_apdu(std::string target, std::string reader_id,
                                                            std::optional<std::string> session_id, ApduObj apdu) {
    log::Span span(kReloLogTarget, "g_apdu");
    auto calling = remote_call(std::move(target), methods::apdu, apdu_request_message(reader_id, session_id, apdu));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_apdu_exchange(*reply);
}

boost::asio::awaitable<Result<std::vector<ApduExchangeResponse>>> g_apdus(std::string target, std::string reader_id,
                                                                          std::optional<std::string> session_id,
                                                                          std::vector<ApduObj> apdus) {
    log::Span span(kReloLogTarget, "g_apdus");
    auto calling =
        remote_call(std::move(target), methods::apdus, apdus_request_message(reader_id, session_id, apdus));
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_apdu_exchange_list(*reply);
}

boost::asio::awaitable<Result<frames::CardInReader>> get_atr_from_reader(std::string target, std::string reader_id) {
    log::Span span(kReloLogTarget, "get_atr_from_reader");
    auto finding = frames::find_card(std::move(target), std::move(reader_id));
    auto found = co_await std::move(finding);
    if (!found) co_return found.error();
    auto card = frames::choose_card(std::move(*found), kLookup);
    if (!card) co_return card.error();
    co_return frames::CardInReader{std::move(card->atr), 0};
}

}  // namespace vrk::modules::mod_relo
