/*
 * Builds the protobuf requests of the remote-loading calls and turns the replies into the records
 * the routes answer with. For each route, a row in relo_routes.hpp passes the reader id and the
 * body's fields to one message builder here, and most rows hand the reply to one of the
 * conversions below. The functions share no state and check nothing: texts are copied as given, so
 * required elements must have been tested before a builder runs. Optional values are tested before
 * their wrapper is touched, because in protobuf a mutable_ call alone already marks the field as
 * present.
 */
#include "modules/mod_relo/relo.hpp"

#include <utility>

#include "modules/frames/replies.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::mod_relo {

namespace rl = ::remoteloading;

namespace {

template <class Message>
void set_session(Message& m, const std::optional<std::string>& session_id) {
    // Without the test, an absent session id would go out as an empty wrapper and look the same as
    // a given "".
    if (session_id) m.mutable_session_id()->set_value(*session_id);
}

void set_text(google::protobuf::StringValue* wrapper, const std::string& text) { wrapper->set_value(text); }

// An exchange's tx, rx and sw (GoCommand, GoApdu).
template <class Reply>
frames::TextTriple exchange_texts(const Reply& reply) {
    return frames::to_text_triple<&Reply::has_tx, &Reply::tx, &Reply::has_rx, &Reply::rx, &Reply::has_sw, &Reply::sw>(
        reply);
}

// The braces fill ApduExchangeResponse by member order: tx, rx, sw. All three have the same type,
// so reordering the record's members would swap the texts without a compile error.
ApduExchangeResponse exchange_of(frames::TextTriple texts) {
    return {std::move(texts.first), std::move(texts.second), std::move(texts.third)};
}

// Shared by both batch replies, whose items are the same ApduResponse message. It reads the fields
// through opt and not through the text triple, so a received "9000 " keeps its space here, while a
// single exchange gives "9000".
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

}  // namespace

// ---- request messages -------------------------------------------------------------

rl::GOpenSessionRequest open_session_message(const std::string& reader_id, std::optional<std::int32_t> timeout) {
    rl::GOpenSessionRequest m;
    set_text(m.mutable_reader_id(), reader_id);
    // A timeout of 0 is still sent, as a wrapper holding 0; only an absent one leaves the field
    // out.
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
    // Empty texts are added too, so {"00A4", ""} gives two wrappers and the positions stay those
    // of the body.
    for (const std::string& text : tx) set_text(m.add_tx(), text);
    return m;
}

// Fields are independent: an ApduObj with only cla and ins set gives a message with just those
// two, and no check is made that the texts are hex or fit together.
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
    // An element with no field set still adds an empty APDU, so the count sent equals the count
    // given.
    for (const ApduObj& apdu : apdus) *m.add_apdu() = apdu_message(apdu);
    return m;
}

// ---- reply conversions -------------------------------------------------------------

std::vector<CcidFeatureItem> to_ccid_feature_kinds(const rl::GoCcidFeatures& reply) {
    std::vector<CcidFeatureItem> items;
    items.reserve(static_cast<std::size_t>(reply.features_size()));
    // One item per number, repeats kept: 0, 1, 7, 9 gives four items, the last two both
    // GET_TLV_PROPERTIES.
    for (const rl::CcidFeature& f : reply.features()) items.push_back({ccid_feature_kind(f.feature())});
    return items;
}

std::vector<ApduExchangeResponse> to_apdu_exchange_list(const rl::GoCommands& reply) { return exchanges_of(reply); }
std::vector<ApduExchangeResponse> to_apdu_exchange_list(const rl::GoApdus& reply) { return exchanges_of(reply); }

ApduExchangeResponse to_apdu_exchange(const rl::GoCommand& reply) { return exchange_of(exchange_texts(reply)); }
ApduExchangeResponse to_apdu_exchange(const rl::GoApdu& reply) { return exchange_of(exchange_texts(reply)); }

}  // namespace vrk::modules::mod_relo
