// The remote-loading request bodies as the strict reader takes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "modules/mod_relo/relo_records.hpp"

namespace {

using namespace vrk::modules::mod_relo;
using vrk::json::read_record;

// One row of a table: a request body and the outcome it must have. When check is set, the body has
// to parse, and the function then asserts on the record read from it.
template <class T>
struct Case {
    std::string body;
    // Absent: the body is refused.
    std::optional<std::function<void(const T&)>> check;
};

// Reads each body as T and compares the outcome with its row. A body that is wrongly accepted is
// reported and the loop goes on. A body that is wrongly refused ends the whole table, so the rows
// after it are not tried in that run.
template <class T>
void run(const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) {
        const auto read = read_record<T>(c.body);
        if (!c.check) {
            EXPECT_FALSE(read) << "accepted: " << c.body;
            continue;
        }
        // This must be an ASSERT because the record is dereferenced below. The message is built
        // only on failure, which is the only time read.error() is asked for.
        ASSERT_TRUE(read) << c.body << ": " << read.error();
        // The checks are shared lambdas, so a failure inside one points at the same source line
        // for many rows. The trace adds the body that caused it.
        SCOPED_TRACE(c.body);
        (*c.check)(*read);
    }
}

// Converts to an empty check, so a table row can say in words that its body is refused.
constexpr std::nullopt_t kRefused = std::nullopt;

// Only an integer literal within the 32-bit range counts: 2147483647 passes and 2147483648 does
// not, while 30.0 and 3e1 are refused although their values are whole. Absent and null both read
// as no timeout. A record may also come as an array of its fields by position, so [30] sets the
// timeout, but [] and [1,2] have the wrong length.
TEST(ReloBodies, OpenSessionTimeoutIsASigned32BitInteger) {
    auto timeout_is = [](std::optional<std::int32_t> want) {
        return std::function<void(const OpenSessionRequest&)>(
            [want](const OpenSessionRequest& r) { EXPECT_EQ(r.timeout, want); });
    };
    // In the second row the inner "timeout" belongs to the unknown key "x", so it is neither a
    // wrong type nor a duplicate. At the top level a repeated key is refused even when its first
    // value was null.
    run<OpenSessionRequest>({
        {R"({"timeout":30,"x":1})", timeout_is(30)},
        {R"({"x":{"timeout":"no"},"timeout":0})", timeout_is(0)},
        {R"({"timeout":-1})", timeout_is(-1)},
        {R"({"timeout":2147483647})", timeout_is(2147483647)},
        {R"({"timeout":-2147483648})", timeout_is(INT32_MIN)},
        {R"({})", timeout_is(std::nullopt)},
        {R"({"timeout":null})", timeout_is(std::nullopt)},
        {R"([null])", timeout_is(std::nullopt)},
        {R"([30])", timeout_is(30)},
        {R"({"timeout":30.5})", kRefused},
        {R"({"timeout":30.0})", kRefused},
        {R"({"timeout":3e1})", kRefused},
        {R"({"timeout":2147483648})", kRefused},
        {R"({"timeout":-2147483649})", kRefused},
        {R"({"timeout":18446744073709551616})", kRefused},
        {R"({"timeout":"30"})", kRefused},
        {R"({"timeout":true})", kRefused},
        {R"({"timeout":[30]})", kRefused},
        {R"({"timeout":1,"timeout":1})", kRefused},
        {R"({"timeout":null,"timeout":1})", kRefused},
        {R"([])", kRefused},
        {R"([1,2])", kRefused},
        {R"(30)", kRefused},
    });
}

// The text is kept with its spaces, and an empty text stays different from an absent one. Keys
// match by exact case, so "SessionId" is an unknown key and leaves the id unset instead of
// failing.
TEST(ReloBodies, SessionIdIsTakenAsSent) {
    auto session_is = [](std::optional<std::string> want) {
        return std::function<void(const CloseSessionRequest&)>(
            [want](const CloseSessionRequest& r) { EXPECT_EQ(r.session_id, want); });
    };
    run<CloseSessionRequest>({
        {R"({"sessionId":" s1 "})", session_is(" s1 ")},
        {R"({"sessionId":""})", session_is("")},
        {R"(["s1"])", session_is("s1")},
        {R"([null])", session_is(std::nullopt)},
        {R"({"SessionId":"x"})", session_is(std::nullopt)},
        {R"({"sessionId":1})", kRefused},
        {R"({"sessionId":{}})", kRefused},
        {R"({"sessionId":"a","sessionId":"b"})", kRefused},
        {R"([])", kRefused},
        {R"(["a","b"])", kRefused},
    });
}

// Unlike the session id and the command, feature may be neither missing nor null. In the array
// form the places are session, feature and command, and all three must be there, so ["s",1] is
// refused even though command is optional in the object form.
TEST(ReloBodies, CcidFeatureIsARequiredNumber) {
    auto ccid_is = [](std::optional<std::string> session, std::int32_t feature, std::optional<std::string> command) {
        // The expected values are captured by copy because the function runs later, inside run,
        // when the parameters of ccid_is no longer exist.
        return std::function<void(const CcidRequest&)>([=](const CcidRequest& r) {
            EXPECT_EQ(r.session_id, session);
            EXPECT_EQ(r.feature, feature);
            EXPECT_EQ(r.command, command);
        });
    };
    run<CcidRequest>({
        {R"({"feature":0,"command":" 01 "})", ccid_is(std::nullopt, 0, " 01 ")},
        {R"({"feature":-7})", ccid_is(std::nullopt, -7, std::nullopt)},
        {R"({"sessionId":"s","feature":2147483647,"command":null})", ccid_is("s", 2147483647, std::nullopt)},
        {R"(["s",1,"c"])", ccid_is("s", 1, "c")},
        {R"({"feature":"VERIFY_PIN_DIRECT"})", kRefused},
        {R"({"feature":"0"})", kRefused},
        {R"({"feature":1.0})", kRefused},
        {R"({"feature":1.5})", kRefused},
        {R"({"feature":2e1})", kRefused},
        {R"({"feature":2147483648})", kRefused},
        {R"({"feature":null})", kRefused},
        {R"({})", kRefused},
        {R"({"command":"01"})", kRefused},
        {R"(["s",null,"c"])", kRefused},
        {R"(["s",1])", kRefused},
    });
}

// An empty list and an absent one are different results, and empty texts inside a list are kept.
// Null may stand for the whole list but not for an element. The array form needs both the session
// and the tx place, hence the refusal of [null].
TEST(ReloBodies, CommandListHoldsTextsOnly) {
    auto tx_is = [](std::optional<std::vector<std::string>> want) {
        return std::function<void(const CommandsRequest&)>(
            [want](const CommandsRequest& r) { EXPECT_EQ(r.tx, want); });
    };
    using Texts = std::vector<std::string>;
    run<CommandsRequest>({
        {R"({"tx":["00A4","","80CA"]})", tx_is(Texts{"00A4", "", "80CA"})},
        {R"({"tx":[" 00 "]})", tx_is(Texts{" 00 "})},
        {R"({"tx":[]})", tx_is(Texts{})},
        {R"({})", tx_is(std::nullopt)},
        {R"({"tx":null})", tx_is(std::nullopt)},
        {R"([null,["a"]])", tx_is(Texts{"a"})},
        {R"({"tx":["a",null]})", kRefused},
        {R"({"tx":"a"})", kRefused},
        {R"({"tx":[1]})", kRefused},
        {R"({"tx":[["a"]]})", kRefused},
        {R"({"tx":[{}]})", kRefused},
        {R"({"tx":[],"tx":[]})", kRefused},
        {R"([null])", kRefused},
    });
    // Here tx is a single text, so the list form that CommandsRequest takes is refused.
    run<CommandRequest>({
        {R"({"tx":" 00A4 "})", std::function<void(const CommandRequest&)>([](const CommandRequest& r) {
             EXPECT_EQ(r.tx, " 00A4 ");
         })},
        {R"({"tx":["00A4"]})", kRefused},
    });
}

// Each field of the object is an optional text, so {} is a valid, empty apdu and differs from an
// absent one.
TEST(ReloBodies, ApduIsAnObjectOfTexts) {
    auto apdu_is = [](std::optional<ApduObj> want) {
        return std::function<void(const ApduRequest&)>([want](const ApduRequest& r) {
            // Presence is compared first, and a mismatch leaves the lambda. After the next line
            // both sides are known to hold an object, so the dereferences below are valid.
            ASSERT_EQ(r.apdu.has_value(), want.has_value());
            if (!want) return;
            EXPECT_EQ(r.apdu->cla, want->cla);
            EXPECT_EQ(r.apdu->ins, want->ins);
            EXPECT_EQ(r.apdu->p1, want->p1);
            EXPECT_EQ(r.apdu->p2, want->p2);
            EXPECT_EQ(r.apdu->data, want->data);
            EXPECT_EQ(r.apdu->le, want->le);
        });
    };
    // "Cla" and "CLA" are unknown keys, so even a number under "CLA" passes, while a number under
    // "cla" is refused. The array form lists cla, ins, p1, p2, data and le in that order and needs
    // a place for each, with null for an absent one: five nulls are refused.
    run<ApduRequest>({
        {R"({"apdu":{}})", apdu_is(ApduObj{})},
        {R"({"apdu":{"cla":"","Cla":"x","ins":"A4"}})", apdu_is(ApduObj{"", "A4", {}, {}, {}, {}})},
        {R"({"apdu":{"cla":" 00 ","ins":"A4","p1":"04","p2":"00","data":"A0","le":"00"}})",
         apdu_is(ApduObj{" 00 ", "A4", "04", "00", "A0", "00"})},
        {R"({"apdu":{"data":null,"CLA":1}})", apdu_is(ApduObj{})},
        {R"({"apdu":[null,"A4",null,null,null,null]})", apdu_is(ApduObj{{}, "A4", {}, {}, {}, {}})},
        {R"(["s",{"le":"00"}])", apdu_is(ApduObj{{}, {}, {}, {}, {}, "00"})},
        {R"({"apdu":null})", apdu_is(std::nullopt)},
        {R"({})", apdu_is(std::nullopt)},
        {R"({"apdu":{"cla":0}})", kRefused},
        {R"({"apdu":{"cla":"a","cla":"b"}})", kRefused},
        {R"({"apdu":{},"apdu":{}})", kRefused},
        {R"({"apdu":"00A4"})", kRefused},
        {R"({"apdu":[]})", kRefused},
        {R"({"apdu":[null,null,null,null,null]})", kRefused},
        {R"({"apdu":[{}]})", kRefused},
    });
}

TEST(ReloBodies, ApduListHoldsObjectsOnly) {
    // Compares only the presence and the length of the list. The contents of the elements are
    // looked at after the table.
    auto count_is = [](std::optional<std::size_t> want) {
        return std::function<void(const ApdusRequest&)>([want](const ApdusRequest& r) {
            ASSERT_EQ(r.apdu.has_value(), want.has_value());
            if (want) {
                EXPECT_EQ(r.apdu->size(), *want);
            }
        });
    };
    // Elements may mix the object and the array form in one list, but null is not an element. The
    // misspelt key "apdus" is ignored, so that body reads as having no list.
    run<ApdusRequest>({
        {R"({"apdu":[]})", count_is(0)},
        {R"({"apdu":[{}]})", count_is(1)},
        {R"({"apdu":[{"ins":"A4"},{},[null,"B0",null,null,null,"00"]]})", count_is(3)},
        {R"({"apdu":null})", count_is(std::nullopt)},
        {R"({"apdus":[{}]})", count_is(std::nullopt)},
        {R"({"apdu":[null]})", kRefused},
        {R"({"apdu":[{},null]})", kRefused},
        {R"({"apdu":{}})", kRefused},
        {R"({"apdu":["00A4"]})", kRefused},
        {R"({"apdu":[{"cla":1}]})", kRefused},
        {R"({"apdu":[{"cla":"a","cla":"a"}]})", kRefused},
    });
    // Reads the three-element body from the table once more to see that order and fields survive:
    // "A4" from an object, nothing from {}, then "B0" and "00" from the second and sixth places of
    // the array form.
    const auto read = read_record<ApdusRequest>(R"({"apdu":[{"ins":"A4"},{},[null,"B0",null,null,null,"00"]]})");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read->apdu)[0].ins, "A4");
    EXPECT_FALSE((*read->apdu)[1].ins);
    EXPECT_EQ((*read->apdu)[2].ins, "B0");
    EXPECT_EQ((*read->apdu)[2].le, "00");
}

// The 200 nested arrays sit under an unknown key inside a list element. The brackets balance, so
// the body is well-formed JSON and its depth is what gets it refused. Skipped values therefore
// count towards the limit too.
TEST(ReloBodies, NestingIsBoundedInsideLists) {
    std::string deep = R"({"apdu":[{"x":)" + std::string(200, '[') + std::string(200, ']') + "}]}";
    EXPECT_FALSE(read_record<ApdusRequest>(deep));
}

}  // namespace
