/*
 * Feeds literal JSON texts to the seven body readers, and hand-built records to the validate
 * overloads, and checks what comes out. The two halves test separate steps: a reader settles
 * syntax, key names, value kinds and required members, while validate judges lengths and ranges on
 * a record that already exists. A timeout of 0 or an empty pin therefore passes the first half and
 * fails the second. Most cases sit in tables that print the body or a label on a mismatch, and
 * small builders supply records that are valid but for the field under test.
 */
#include "gen_api/requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vrk::gen_api;

// Which of the seven readers accept a body.
struct Acceptance {
    // The order matters: read_all and the case table both fill this struct by position. As each
    // member is a bool, a reordering made here alone would still compile and would compare the
    // wrong readers.
    bool verify, counter, change, reset, sign, validate, auth;
};

// Runs one body through each reader and keeps only whether a value came back; the error text is
// dropped. The initialisers must follow the member order of Acceptance.
Acceptance read_all(const std::string& body) {
    return {
        static_cast<bool>(read_verify_pin_request(body)),
        static_cast<bool>(read_get_pin_try_counter_request(body)),
        static_cast<bool>(read_change_pin_request(body)),
        static_cast<bool>(read_reset_pin_request(body)),
        static_cast<bool>(read_sign_request(body)),
        static_cast<bool>(read_validate_signature_request(body)),
        static_cast<bool>(read_authentication_request(body)),
    };
}

// The four PIN records accept {} because nothing in them is required. The sign and authentication
// records need algorithm and data, and the signature validation record needs algorithm, hash and
// signedHash, so a body that suits one of these groups fails the other.
TEST(RequestBodiesRead, WhichBodiesEachRecordAccepts) {
    struct Case {
        std::string body;
        Acceptance expected;
    };
    // A column is true when the keys that record knows are well formed; keys it does not know are
    // skipped. {"pin":1} passes the try counter reader alone, which has no pin, and
    // {"reference":"Global"} fails the reset reader, whose reference takes other names. A repeated
    // key is refused only where the record knows it: "x" twice passes, "pin" twice does not, even
    // when the first value is null.
    const std::vector<Case> cases = {
        {"{}", {true, true, true, true, false, false, false}},
        {"{} \r\n\t", {true, true, true, true, false, false, false}},
        {"", {false, false, false, false, false, false, false}},
        {"   ", {false, false, false, false, false, false, false}},
        {"null", {false, false, false, false, false, false, false}},
        {"true", {false, false, false, false, false, false, false}},
        {"42", {false, false, false, false, false, false, false}},
        {R"("pin")", {false, false, false, false, false, false, false}},
        {"{}{}", {false, false, false, false, false, false, false}},
        {R"({"algorithm":"a","data":"d"})", {true, true, true, true, true, false, true}},
        {R"({"algorithm":"a","hash":"h","signedHash":"s"})", {true, true, true, true, false, true, false}},
        {R"({"algorithm":"a","hash":"h"})", {true, true, true, true, false, false, false}},
        {R"({"algorithm":null,"data":"d"})", {true, true, true, true, false, false, false}},
        {R"({"algorithm":"","data":""})", {true, true, true, true, true, false, true}},
        {R"({"reference":"Global"})", {true, true, true, false, false, false, false}},
        {R"({"reference":"IsSign"})", {true, false, true, true, false, false, false}},
        {R"({"pin":1})", {false, true, false, false, false, false, false}},
        {R"({"pin":"1","pin":"2"})", {false, true, false, false, false, false, false}},
        {R"({"pin":null,"pin":"2"})", {false, true, false, false, false, false, false}},
        {R"({"x":1,"x":2})", {true, true, true, true, false, false, false}},
        {"\xEF\xBB\xBF{}", {false, false, false, false, false, false, false}},
    };
    // One expectation per reader makes a failure name the reader at fault, and EXPECT lets the
    // remaining rows run.
    for (const auto& c : cases) {
        const auto got = read_all(c.body);
        EXPECT_EQ(got.verify, c.expected.verify) << c.body;
        EXPECT_EQ(got.counter, c.expected.counter) << c.body;
        EXPECT_EQ(got.change, c.expected.change) << c.body;
        EXPECT_EQ(got.reset, c.expected.reset) << c.body;
        EXPECT_EQ(got.sign, c.expected.sign) << c.body;
        EXPECT_EQ(got.validate, c.expected.validate) << c.body;
        EXPECT_EQ(got.auth, c.expected.auth) << c.body;
    }
}

TEST(RequestBodiesRead, VerifyPinObjectForm) {
    // The unknown key "extra" holds an array, so the reader has to skip a whole nested value and
    // not just a scalar.
    const auto r = read_verify_pin_request(R"({"pin":"1234","osDialog":true,"timeout":30,"extra":[1]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pin, "1234");
    EXPECT_EQ(r->os_dialog, true);
    EXPECT_EQ(r->timeout, 30u);

    // An explicit null reads like an absent key, while an explicit false stays a present value.
    // Callers can thus tell "not given" from "given as false".
    const auto with_null = read_verify_pin_request(R"({"pin":null,"osDialog":false})");
    ASSERT_TRUE(with_null);
    EXPECT_FALSE(with_null->pin);
    EXPECT_EQ(with_null->os_dialog, false);
}

TEST(RequestBodiesRead, KeysAreExactAndCaseSensitive) {
    // A key in the wrong case counts as unknown and is ignored, so the read succeeds with the
    // fields left empty. The last body shows that the value under such a key is not checked
    // either: "x" would be refused under "timeout".
    for (const char* body : {R"({"PIN":"1234"})", R"({"Pin":"1"})", R"({"OsDialog":true})",
                             R"({"os_dialog":true})", R"({"TIMEOUT":"x"})"}) {
        const auto r = read_verify_pin_request(body);
        ASSERT_TRUE(r) << body << ": " << r.error();
        EXPECT_FALSE(r->pin) << body;
        EXPECT_FALSE(r->os_dialog) << body;
        EXPECT_FALSE(r->timeout) << body;
    }
}

TEST(RequestBodiesRead, ValueKindsAreStrict) {
    struct Case {
        const char* body;
        bool accepted;
    };
    // A timeout must be written as a plain unsigned integer: 30.0 and 3e1 both equal thirty and
    // are still refused. 18446744073709551615 is 2^64 - 1, the largest value the field holds, and
    // one more is refused rather than wrapped. Zero and the empty pin pass here because ranges and
    // lengths are left to validate.
    const std::vector<Case> cases = {
        {R"({"timeout":30})", true},
        {R"({"timeout":0})", true},
        {R"({"timeout":18446744073709551615})", true},
        {R"({"timeout":18446744073709551616})", false},
        {R"({"timeout":30.0})", false},
        {R"({"timeout":3e1})", false},
        {R"({"timeout":-1})", false},
        {R"({"timeout":"30"})", false},
        {R"({"timeout":true})", false},
        {R"({"osDialog":"true"})", false},
        {R"({"osDialog":1})", false},
        {R"({"osDialog":null})", true},
        {R"({"pin":true})", false},
        {R"({"pin":["1234"]})", false},
        {R"({"pin":{"v":"1234"}})", false},
        {R"({"pin":""})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(read_verify_pin_request(c.body)), c.accepted) << c.body;
    }
    // Acceptance alone would not show a loss of precision: 2^64 - 1 has no exact double, so a
    // detour through floating point would change it. Reading the value back rules that out.
    const auto max = read_verify_pin_request(R"({"timeout":18446744073709551615})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->timeout, std::numeric_limits<std::uint64_t>::max());
}

TEST(RequestBodiesRead, PinReferenceValues) {
    struct Case {
        const char* body;
        // Empty both for a refused body and for an accepted null, which is why accepted is kept as
        // a separate column.
        std::optional<PinReference> expected;
        bool accepted;
    };
    // A reference may be written as a string or as an object with exactly one key whose value is
    // null, so {"Local":null} means the same as "Local". No key, two keys or a payload other than
    // null are refused. The bodies in square brackets are the whole record by position, and []
    // fails because its one element is missing.
    const std::vector<Case> cases = {
        {R"({"reference":"Global"})", PinReference::Global, true},
        {R"({"reference":"Local"})", PinReference::Local, true},
        {R"({"reference":{"Local":null}})", PinReference::Local, true},
        {R"({"reference":{"Global":null}})", PinReference::Global, true},
        {R"({"reference":null})", std::nullopt, true},
        {R"([{"Local":null}])", PinReference::Local, true},
        {R"(["Global"])", PinReference::Global, true},
        {R"({"reference":"global"})", std::nullopt, false},
        {R"({"reference":"IsSign"})", std::nullopt, false},
        {R"({"reference":{"Local":"x"}})", std::nullopt, false},
        {R"({"reference":{"Local":null,"Global":null}})", std::nullopt, false},
        {R"({"reference":{}})", std::nullopt, false},
        {R"({"reference":0})", std::nullopt, false},
        {R"([])", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto r = read_get_pin_try_counter_request(c.body);
        ASSERT_EQ(static_cast<bool>(r), c.accepted) << c.body;
        // A refused body leaves no record to look into, so the reference is compared only after a
        // successful read.
        if (r) {
            EXPECT_EQ(r->reference, c.expected) << c.body;
        }
    }
}

TEST(RequestBodiesRead, ResetPinReferenceValues) {
    for (auto [name, value] : std::vector<std::pair<std::string, ResetPinReference>>{
             {"IsSign", ResetPinReference::IsSign},
             {"IsAuthenticate", ResetPinReference::IsAuthenticate},
             {"IsEncrypt", ResetPinReference::IsEncrypt}}) {
        // The two raw strings supply everything but the name, quotes included: for IsSign the body
        // becomes {"reference":"IsSign"}.
        const auto r = read_reset_pin_request(R"({"reference":")" + name + R"("})");
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->reference, value);
    }
    // Global is a valid PinReference but not a ResetPinReference; the two sets of names must not
    // leak into each other.
    EXPECT_FALSE(read_reset_pin_request(R"({"reference":"Global"})"));
}

TEST(RequestBodiesRead, ResetAndChangePinFields) {
    // Sets each key to a distinct value, so two fields swapped in the key mapping would show up.
    const auto reset = read_reset_pin_request(
        R"({"pin":"p","puk":"k","resetOnly":true,"osDialog":false,"timeout":11,"reference":"IsEncrypt"})");
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(reset->pin, "p");
    EXPECT_EQ(reset->puk, "k");
    EXPECT_EQ(reset->reset_only, true);
    EXPECT_EQ(reset->os_dialog, false);
    EXPECT_EQ(reset->timeout, 11u);
    EXPECT_EQ(reset->reference, ResetPinReference::IsEncrypt);

    // The same record by position: pin, new pin, osDialog, timeout. The null leaves os_dialog
    // empty but still takes up its place, so 60 lands in timeout.
    const auto change = read_change_pin_request(R"(["old","new",null,60])");
    ASSERT_TRUE(change) << change.error();
    EXPECT_EQ(change->pin, "old");
    EXPECT_EQ(change->new_pin, "new");
    EXPECT_FALSE(change->os_dialog);
    EXPECT_EQ(change->timeout, 60u);
}

TEST(RequestBodiesRead, ArrayForm) {
    // A body may also be an array whose elements are matched to the members by position, here pin,
    // osDialog and timeout.
    const auto r = read_verify_pin_request(R"(["x",true,30])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pin, "x");
    EXPECT_EQ(r->os_dialog, true);
    EXPECT_EQ(r->timeout, 30u);

    const auto nulls = read_verify_pin_request("[null,null,null]");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->pin);
    EXPECT_FALSE(nulls->os_dialog);
    EXPECT_FALSE(nulls->timeout);

    // The element count must match the member count exactly. Two or four elements for three
    // members are refused, and a missing last element is not taken as absent, unlike a missing key
    // in the object form.
    EXPECT_FALSE(read_verify_pin_request(R"(["x",true])"));
    EXPECT_FALSE(read_verify_pin_request(R"(["x",true,30,null])"));
    EXPECT_FALSE(read_verify_pin_request("[]"));

    // Eight distinct values, so an element read from the wrong position is noticed: algorithm is
    // at index 1, data at 2, and id, tx_id and language at 5, 6 and 7.
    const auto sign = read_sign_request(R"(["p","SHA256","ZGF0YQ==",false,10,"id1","tx","fr"])");
    ASSERT_TRUE(sign) << sign.error();
    EXPECT_EQ(sign->algorithm, "SHA256");
    EXPECT_EQ(sign->data, "ZGF0YQ==");
    EXPECT_EQ(sign->id, "id1");
    EXPECT_EQ(sign->tx_id, "tx");
    EXPECT_EQ(sign->language, "fr");
    // Differs from the accepted array above only in the null at index 1, so the refusal comes from
    // the required algorithm and not from the count.
    EXPECT_FALSE(read_sign_request(R"(["p",null,"ZGF0YQ==",false,10,"id1","tx","fr"])"));

    // Nine elements, with null allowed wherever the member is optional; only algorithm, hash and
    // signedHash carry text.
    const auto validate = read_validate_signature_request(R"([null,"a","h","s",null,null,null,null,null])");
    ASSERT_TRUE(validate) << validate.error();
    EXPECT_EQ(validate->hash, "h");
    EXPECT_EQ(validate->signed_hash, "s");
}

TEST(RequestBodiesRead, NestingLimit) {
    // Builds an object around a run of nested arrays, so the depth is one more than the argument:
    // body(2) is {"x":[[]]}, three levels. The key x is unknown to the record, which shows that
    // skipped values count towards the limit too.
    auto body = [](std::size_t dropped_levels) {
        return R"({"x":)" + std::string(dropped_levels, '[') + std::string(dropped_levels, ']') + "}";
    };
    EXPECT_TRUE(read_verify_pin_request(body(126)));   // 127 levels in all
    EXPECT_FALSE(read_verify_pin_request(body(127)));  // 128 levels
    // Nests objects only. The innermost 1 is a scalar and adds no level, so here the argument is
    // the depth itself, and the limit falls at the same 127 as with arrays.
    auto objects = [](std::size_t levels) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += R"({"k":)";
        s += "1";
        s += std::string(levels, '}');
        return s;
    };
    EXPECT_TRUE(read_verify_pin_request(objects(127)));
    EXPECT_FALSE(read_verify_pin_request(objects(128)));
}

TEST(RequestBodiesRead, FailureDescriptionNeverHoldsTheSecret) {
    // Four ways to break a body that holds the secret: a repeated key, a raw control character
    // inside the string, an unterminated string and an unquoted value. The second is an ordinary
    // literal because a raw string would leave \x01 as four characters.
    for (const char* body : {R"({"pin":"s3cr3tPIN","pin":"s3cr3tPIN"})", "{\"pin\":\"s3cr3tPIN\x01\"}",
                             R"({"pin":"s3cr3tPIN)", R"({"newPin":s3cr3tPIN})"}) {
        const auto r = read_change_pin_request(body);
        ASSERT_FALSE(r) << body;
        // Looks for the first part of the secret only, so an error text that quotes the input and
        // cuts it short is still caught.
        EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
    }
}

// ------------------------------------------------------------------ validation

std::string repeat(std::string_view unit, std::size_t n) {
    // The std::string fill constructor repeats a single byte. Appending a unit also repeats a
    // multi-byte UTF-8 character, so n counts characters and not bytes.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The algorithm and data are non-empty because empty ones break a rule of their own. With them
// set, the verdict of validate depends only on the pin or on what a test changes afterwards.
SignRequest sign_with_pin(std::optional<std::string> pin) {
    SignRequest r;
    r.pin = std::move(pin);
    r.algorithm = "SHA256";
    r.data = "d";
    return r;
}

// The counterpart of sign_with_pin for the authentication record, which has the same required
// texts but looser pin limits.
AuthenticationRequest auth_with_pin(std::optional<std::string> pin) {
    AuthenticationRequest r;
    r.pin = std::move(pin);
    r.algorithm = "SHA256";
    r.data = "d";
    return r;
}

TEST(RequestValidation, PinLengths) {
    struct Case {
        std::optional<std::string> pin;
        bool verify, sign, auth;
    };
    const std::string four_byte = "\xF0\x9F\x98\x80";  // one character, four bytes
    // Verify and authentication take 1 to 10000 characters, sign takes 4 to 1000. Lengths count
    // characters: three four-byte characters make 12 bytes and still fall short of sign's minimum
    // of 4, and 1000 of them, 4000 bytes, still fit its maximum. A single blank counts as a
    // character, so nothing is trimmed.
    const std::vector<Case> cases = {
        {std::nullopt, true, true, true},
        {"", false, false, false},
        {"123", true, false, true},
        {"1234", true, true, true},
        {repeat("1", 1000), true, true, true},
        {repeat("1", 1001), true, false, true},
        {repeat("1", 10000), true, false, true},
        {repeat("1", 10001), false, false, false},
        {repeat(four_byte, 4), true, true, true},  // 4 characters, 16 bytes
        {repeat(four_byte, 3), true, false, true},
        {repeat(four_byte, 1000), true, true, true},
        {repeat(four_byte, 2500) + "1", true, false, true},  // 2501 characters, 10001 bytes
        {" ", true, false, true},
    };
    for (const auto& c : cases) {
        // The label gives the length in bytes instead of the pin, which keeps a failure readable
        // for pins of 10000 characters.
        const auto label = c.pin ? std::to_string(c.pin->size()) + " bytes" : "absent";
        VerifyPinRequest v;
        v.pin = c.pin;
        EXPECT_EQ(validate(v).empty(), c.verify) << label;
        EXPECT_EQ(validate(sign_with_pin(c.pin)).empty(), c.sign) << label;
        EXPECT_EQ(validate(auth_with_pin(c.pin)).empty(), c.auth) << label;
    }
}

TEST(RequestValidation, TimeoutRange) {
    struct Case {
        std::optional<std::uint64_t> timeout;
        bool passes;
    };
    // Both ends are inclusive, as 10 and 300 pass while 9 and 301 fail, and an absent timeout
    // breaks no rule. The same limits apply to the three records tried.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {10, true}, {300, true}, {30, true},   {9, false},
        {301, false},         {0, false}, {std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) {
        VerifyPinRequest v;
        v.timeout = c.timeout;
        auto s = sign_with_pin(std::nullopt);
        s.timeout = c.timeout;
        auto a = auth_with_pin(std::nullopt);
        a.timeout = c.timeout;
        const auto label = c.timeout ? std::to_string(*c.timeout) : "absent";
        EXPECT_EQ(validate(v).empty(), c.passes) << label;
        EXPECT_EQ(validate(s).empty(), c.passes) << label;
        EXPECT_EQ(validate(a).empty(), c.passes) << label;
    }
}

TEST(RequestValidation, RequiredAndOptionalTexts) {
    using Mutator = std::function<void(SignRequest&)>;
    struct Case {
        const char* what;
        Mutator change;
        bool passes;
    };
    // Each row makes at most one change to a record that passes. An optional text may be absent,
    // but once present it must not be empty. Only emptiness counts, so a blank algorithm passes.
    const std::vector<Case> cases = {
        {"baseline", [](SignRequest&) {}, true},
        {"empty algorithm", [](SignRequest& r) { r.algorithm.clear(); }, false},
        {"empty data", [](SignRequest& r) { r.data.clear(); }, false},
        {"blank algorithm", [](SignRequest& r) { r.algorithm = " "; }, true},
        {"empty id", [](SignRequest& r) { r.id = ""; }, false},
        {"id", [](SignRequest& r) { r.id = "x"; }, true},
        {"empty txId", [](SignRequest& r) { r.tx_id = ""; }, false},
        {"empty language", [](SignRequest& r) { r.language = ""; }, false},
        {"language", [](SignRequest& r) { r.language = "nl"; }, true},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's change cannot carry over into the next.
        auto r = sign_with_pin(std::nullopt);
        c.change(r);
        EXPECT_EQ(validate(r).empty(), c.passes) << c.what;
    }

    auto a = auth_with_pin(std::nullopt);
    EXPECT_TRUE(validate(a).empty());
    a.id = "";
    EXPECT_FALSE(validate(a).empty());
    // Puts the id right again first, so that the empty data is the only thing left to fail.
    a.id.reset();
    a.data.clear();
    EXPECT_FALSE(validate(a).empty());
}

TEST(RequestValidation, ReportListsEveryFailingFieldWithItsRule) {
    SignRequest r;  // algorithm and data empty
    r.pin = "12";
    r.timeout = 5;
    r.tx_id = "";
    const auto report = validate(r);
    ASSERT_EQ(report.fields.size(), 5u);
    // The report follows a fixed field order, not the order of the assignments above, and uses the
    // JSON key "txId" rather than the member name tx_id. The assertion on the size has to come
    // first, because the loop indexes up to 4.
    const std::vector<std::string_view> order = {"pin", "algorithm", "data", "timeout", "txId"};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(report.fields[i].field, order[i]);

    const auto* pin = report.find("pin");
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->failures.size(), 1u);
    // A failure names the rule and its limits, so a caller can say what would have been accepted.
    EXPECT_EQ(pin->failures[0], (RuleFailure{"length", 4, 1000}));

    const auto* algorithm = report.find("algorithm");
    ASSERT_NE(algorithm, nullptr);
    // The empty upper bound means the rule sets a minimum and no maximum.
    EXPECT_EQ(algorithm->failures[0], (RuleFailure{"length", 1, std::nullopt}));

    const auto* timeout = report.find("timeout");
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->failures[0], (RuleFailure{"range", 10, 300}));

    // A field that breaks no rule has no entry, and find answers null for it.
    EXPECT_EQ(report.find("language"), nullptr);
    EXPECT_EQ(report.find("id"), nullptr);
}

TEST(RequestValidation, ReaderIdLength) {
    struct Case {
        std::string reader_id;
        bool passes;
    };
    // The limits are 1 to 10000 characters, again not bytes, as the last row shows.
    const std::vector<Case> cases = {
        {"", false},
        {"R", true},
        {repeat("r", 10000), true},
        {repeat("r", 10001), false},
        {repeat("\xC3\xA9", 10000), true},  // 10,000 characters, 20,000 bytes
    };
    for (const auto& c : cases) {
        const auto report = validate(ReaderIdSelector{c.reader_id});
        EXPECT_EQ(report.empty(), c.passes) << c.reader_id.size();
        // A passing report has no reader_id entry, so the rule is looked up only for failing rows,
        // and the null check guards the dereference.
        if (!c.passes) {
            ASSERT_NE(report.find("reader_id"), nullptr);
            EXPECT_EQ(report.find("reader_id")->failures[0], (RuleFailure{"length", 1, 10000}));
        }
    }
}

}  // namespace
