// The remote-loading request messages byte for byte, and the reply conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "modules/mod_relo/relo.hpp"

namespace {

using namespace vrk::modules::mod_relo;
namespace rl = ::remoteloading;

// Serialises the message and writes each byte as two lower-case hex digits, so 0x1e becomes "1e".
// A failed serialisation is reported as a test failure, but the function still returns a string.
std::string hex(const google::protobuf::Message& m) {
    std::string bytes;
    EXPECT_TRUE(m.SerializeToString(&bytes));
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned because a signed char holding 0xff would be negative, and
    // the shift below would then index outside the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

template <class T>
std::string json_of(const T& record) {
    vrk::json::Writer w;
    w.value(record);
    return w.str();
}

// Each expected message starts with these bytes, so the table rows below spell out only what
// follows the request id.
constexpr const char* kR1 = "0a040a025231";  // tag 1: "R1"

// One encoding to compare: bytes is what the builder produced, want is the expected hex, and what
// names the row in a failure.
struct Encoding {
    const char* what;
    std::string bytes;
    std::string want;
};

// Checks that absent, empty and zero inputs stay distinguishable on the wire. No timeout adds
// nothing after the id, while timeout 0 adds "1200", an empty submessage, because protobuf leaves
// out a zero inside it. Timeout 30 adds "1202081e", where 1e is 30.
TEST(ReloMessages, RequestsCarryExactlyWhatTheBodyGave) {
    const std::string r1 = kR1;
    // The class byte is present but empty, which must still be written as "0a00" and not be
    // dropped like an unset field.
    ApduObj cla_ins;
    cla_ins.cla = "";
    cla_ins.ins = "A4";
    ApduObj le_only;
    le_only.le = " 00 ";
    // A negative int32 takes ten varint bytes in protobuf, so timeout -1 gives a submessage of 0b,
    // that is 11 bytes: one tag and ten for the value. The ccid feature is a plain number without
    // a wrapper, so feature 0 leaves no trace, while an empty command still shows as "2200".
    const std::vector<Encoding> cases = {
        {"open, timeout 30", hex(open_session_message("R1", 30)), r1 + "1202081e"},
        {"open, timeout -1", hex(open_session_message("R1", -1)), r1 + "120b08ffffffffffffffffff01"},
        {"open, timeout 0", hex(open_session_message("R1", 0)), r1 + "1200"},
        {"open, no timeout", hex(open_session_message("R1", std::nullopt)), r1},
        {"session untrimmed", hex(session_message("R1", " s1 ")), r1 + "12060a04207331" "20"},
        {"empty session", hex(session_message("R1", "")), r1 + "1200"},
        {"no session", hex(session_message("R1", std::nullopt)), r1},
        {"ccid feature 0", hex(ccid_message("R1", std::nullopt, 0, " 01 ")), r1 + "22060a0420303120"},
        {"ccid feature -7", hex(ccid_message("R1", std::nullopt, -7, std::nullopt)), r1 + "18f9ffffffffffffffff01"},
        {"ccid feature 2, empty command", hex(ccid_message("R1", "s", 2, "")), r1 + "12030a0173" "1802" "2200"},
        {"command without tx", hex(command_message("R1", std::nullopt, std::nullopt)), r1},
        {"command with empty tx", hex(command_message("R1", std::nullopt, "")), r1 + "1a00"},
        {"commands, three", hex(commands_message("R1", std::nullopt, {"00A4", "", "80CA"})),
         r1 + "1a060a0430304134" "1a00" "1a060a0438304341"},
        {"commands, none", hex(commands_message("R1", std::nullopt, {})), r1},
        {"apdu, empty", hex(apdu_request_message("R1", std::nullopt, ApduObj{})), r1 + "1a00"},
        {"apdu, cla empty and ins", hex(apdu_request_message("R1", std::nullopt, cla_ins)),
         r1 + "1a080a0012040a024134"},
        {"apdu, le untrimmed", hex(apdu_request_message("R1", std::nullopt, le_only)), r1 + "1a083206" "0a0420303020"},
        {"apdus, one per element", hex(apdus_request_message("R1", "s", {ApduObj{}, cla_ins})),
         r1 + "12030a0173" "1a00" "1a080a0012040a024134"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.want) << c.what;
}

// 0 and 1 have names of their own; the other numbers tried here, 2, 5 and -1, all become
// GET_TLV_PROPERTIES. Order and repeats are kept, so six numbers give six entries.
TEST(ReloMessages, FeatureNumbersBecomeKinds) {
    rl::GoCcidFeatures reply;
    for (std::int32_t n : {0, 1, 2, 5, -1, 1}) reply.add_features()->set_feature(n);
    // An error in the reply must not change the list or appear in the JSON.
    reply.mutable_error()->mutable_error_code()->set_value(7);
    CcidFeaturesResponse response{to_ccid_feature_kinds(reply)};
    EXPECT_EQ(json_of(response),
              R"({"features":[{"feature":"VERIFY_PIN_DIRECT"},{"feature":"MODIFY_PIN_DIRECT"},)"
              R"({"feature":"GET_TLV_PROPERTIES"},{"feature":"GET_TLV_PROPERTIES"},)"
              R"({"feature":"GET_TLV_PROPERTIES"},{"feature":"MODIFY_PIN_DIRECT"}]})");
    EXPECT_EQ(json_of(CcidFeaturesResponse{to_ccid_feature_kinds(rl::GoCcidFeatures{})}), R"({"features":[]})");
}

TEST(ReloMessages, SingleExchangeIsTrimmedBatchIsNot) {
    rl::GoApdu single;
    single.mutable_tx()->set_value("\u00a000A4\u3000");
    single.mutable_sw()->set_value(" 9000 ");
    // Text of nothing but whitespace trims to "", and the key stays in the JSON because the value
    // was set.
    single.mutable_rx()->set_value(" \n");
    EXPECT_EQ(json_of(to_apdu_exchange(single)), R"({"tx":"00A4","rx":"","sw":"9000"})");

    rl::GoCommand command;
    command.mutable_sw()->set_value(" 9000 ");
    EXPECT_EQ(json_of(to_apdu_exchange(command)), R"({"sw":"9000"})");

    rl::GoApdus batch;
    auto* item = batch.add_response_apdu();
    item->mutable_tx()->set_value(" 00A4");
    item->mutable_sw()->set_value(" 9000 ");
    // An item with no fields set still takes its place in the list, as {}.
    batch.add_response_apdu();
    EXPECT_EQ(json_of(ApduExchangesResponse{to_apdu_exchange_list(batch)}),
              R"({"response_apdu":[{"tx":" 00A4","sw":" 9000 "},{}]})");

    // A batch reply with only an error turns into an empty list under its key, whereas a single
    // reply with only an error turns into {}.
    rl::GoCommands error_only;
    error_only.mutable_error()->mutable_success()->set_value(false);
    error_only.mutable_error()->mutable_error_code()->set_value(5);
    EXPECT_EQ(json_of(ApduExchangesResponse{to_apdu_exchange_list(error_only)}), R"({"response_apdu":[]})");
    rl::GoApdu apdu_error_only;
    apdu_error_only.mutable_error()->mutable_error_code()->set_value(5);
    EXPECT_EQ(json_of(to_apdu_exchange(apdu_error_only)), "{}");
}

// Left out means unset, not falsy: false and "" are values and are written, and only an empty
// optional drops its key.
TEST(ReloMessages, OneKeyRepliesLeaveAbsentValuesOut) {
    EXPECT_EQ(json_of(OpenSessionResponse{}), "{}");
    EXPECT_EQ(json_of(OpenSessionResponse{"abc"}), R"({"sessionId":"abc"})");
    EXPECT_EQ(json_of(CloseSessionResponse{true}), R"({"closed":true})");
    EXPECT_EQ(json_of(CardPresentResponse{false}), R"({"present":false})");
    EXPECT_EQ(json_of(CardPresentResponse{}), "{}");
    EXPECT_EQ(json_of(AtrResponse{}), "{}");
    EXPECT_EQ(json_of(CcidResponse{""}), R"({"response":""})");
}

}  // namespace
