// The Luxembourg eID module's wire side: the one request encoder and the reply
// conversions, checked on the exact bytes and the exact JSON they give.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/mod_luxid/luxid.hpp"
#include "modules/mod_luxid/luxid_routes.hpp"

namespace {

using namespace vrk::modules::mod_luxid;
namespace frames = vrk::modules::frames;
using vrk::gen_api::PaceInfo;
using vrk::gen_api::PaceSecretType;

// Parses a reply written as JSON into the protobuf message the conversions take. The parser
// accepts a field under its proto name or its lowerCamelCase name, so rows may write error_code or
// errorCode. A text that does not parse, such as one with an unknown field, fails the test but
// still returns the message, because an ASSERT cannot be used in a function that returns a value.
template <class Message>
Message from_json(const std::string& text) {
    Message m;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &m).ok()) << text;
    return m;
}

// Two lower-case digits per byte, high half first: 0x12 gives "12". The loop variable is unsigned
// because a negative char, from a byte of 0x80 or more, would index before the digit table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// No secret leaves the field unset, while an empty one sets it to an empty value. The encoder must
// keep the two apart: the first sends no field 2, the second sends 1200.
PaceInfo pace(std::optional<std::string> secret, PaceSecretType type) {
    PaceInfo info;
    if (secret) info.secret.emplace(*secret);
    info.secret_type = type;
    return info;
}

// A protobuf tag byte is the field number times 8 plus the wire type. So 0a is field 1 and 12 is
// field 2, both with a length, while 18 and 20 are the numbers of fields 3 and 4. The same CAN
// request therefore ends in 1801 for a read and in 2001 for verifyPin and resetPin, and a PIN adds
// no such field at all.
TEST(LuxidRequest, OneEncoderPutsTheKindWhereEachMessageDeclaresIt) {
    // reader "R" = 0a 03 0a 01 52; secret "12" = 12 04 0a 02 31 32
    const struct {
        const char* what;
        std::string bytes;
        // Neighbouring literals join into one string; they are split by field, in the order
        // reader, secret, kind.
        std::string expected;
    } cases[] = {
        {"read, CAN", luxid::pace_request<luxeid::GPaceReaderRequest>("R", pace("12", PaceSecretType::Can)).SerializeAsString(),
         "0a030a0152" "12040a023132" "1801"},
        {"read, PIN: no kind on the wire",
         luxid::pace_request<luxeid::GPaceReaderRequest>("R", pace("12", PaceSecretType::Pin)).SerializeAsString(),
         "0a030a0152" "12040a023132"},
        {"read, CAN that did not decrypt: no field 2",
         luxid::pace_request<luxeid::GPaceReaderRequest>("R", pace(std::nullopt, PaceSecretType::Can)).SerializeAsString(),
         "0a030a0152" "1801"},
        {"empty secret is sent",
         luxid::pace_request<luxeid::GPaceReaderRequest>("R", pace("", PaceSecretType::Pin)).SerializeAsString(),
         "0a030a0152" "1200"},
        {"verifyPin, CAN: kind in field 4",
         luxid::pace_request<luxeid::GVerifyPinRequest>("R", pace("12", PaceSecretType::Can)).SerializeAsString(),
         "0a030a0152" "12040a023132" "2001"},
        {"resetPin, CAN: kind in field 4",
         luxid::pace_request<luxeid::GResetPinRequest>("R", pace("12", PaceSecretType::Can)).SerializeAsString(),
         "0a030a0152" "12040a023132" "2001"},
        {"pin counter, CAN",
         luxid::pace_request<luxeid::GPinTryCounterRequest>("R", pace("12", PaceSecretType::Can)).SerializeAsString(),
         "0a030a0152" "12040a023132" "1801"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(c.bytes), c.expected);
    }
}

// Trimming goes beyond ASCII: a no-break space goes from the first name, and a last name that is
// only an em space becomes empty. Inner spaces stay, as in "Jean Luc".
TEST(LuxidReplies, BiometricTakesTheCardsOwnNamesAndTrimsUnicodeWhiteSpace) {
    // In the raw string the escapes reach the JSON parser as written, and it decodes them. A null
    // error counts as a field that is not set.
    const auto reply = from_json<luxeid::GoBiometricData>(R"({
        "error": null,
        "document_type": " ID ", "issuing_state": "LUX", "document_number": " SPEC123\n",
        "first_name": "\u00a0Jean Luc\t", "last_name": "\u2003", "gender": "F",
        "nationality": "LUX", "birth_date": "1990-01-02", "validity_end_date": "2030",
        "validity_start_date": "2020", "raw_data": "raw"})");
    // The comparison is on text, so the order of the members is fixed too.
    EXPECT_EQ(vrk::json::to_string(luxid::to_biometric_data(reply)),
              R"({"birthDate":"1990-01-02","cardDeliveryMunicipality":"LUX","cardValidityDateBegin":"2020",)"
              R"("cardValidityDateEnd":"2030","chipNumber":"SPEC123","documentType":"ID","firstNames":"Jean Luc",)"
              R"("name":"","nationality":"LUX","rawData":"raw","sex":"F"})");
    // A field that was never set is left out, unlike the last name above, which was set and is
    // written as an empty string.
    EXPECT_EQ(vrk::json::to_string(luxid::to_biometric_data(luxeid::GoBiometricData{})), "{}");
}

// Presence decides whether a size is written, not its value: a height of 0 gives "0", a missing
// height gives no member. The extreme rows are the limits of a signed 32-bit number, and -1 must
// not turn into a large unsigned one. The picture text is trimmed but stays in its encoded form.
TEST(LuxidReplies, PictureSizesAreSignedDecimalText) {
    const struct {
        const char* reply;
        const char* json;
    } cases[] = {
        {R"({"width": -1, "height": 0, "picture": " QUJD "})", R"({"picture":"QUJD","width":"-1","height":"0"})"},
        {R"({"width": 600})", R"({"width":"600"})"},
        {R"({"width": -2147483648, "height": 2147483647})", R"({"width":"-2147483648","height":"2147483647"})"},
        {R"({})", R"({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(vrk::json::to_string(luxid::to_picture_data(from_json<luxeid::GoPicture>(c.reply))), c.json);
    }
}

// The two conversions also differ on an empty reply: a single certificate still gives a list with
// one empty object, while root certificates give no list at all. Root texts keep their order and
// their line ends.
TEST(LuxidReplies, CertificatesAreTrimmedButRootTextsAreNot) {
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        {vrk::json::to_string(luxid::to_certificate(from_json<luxeid::GoByteBuffer>(R"({"data":" NONREP\r\n"})"))),
         R"({"certificates":[{"certificate":"NONREP"}]})"},
        {vrk::json::to_string(luxid::to_certificate(luxeid::GoByteBuffer{})), R"({"certificates":[{}]})"},
        {vrk::json::to_string(
             luxid::to_root_certificates(from_json<luxeid::GoRootCertificate>(R"({"data":["ROOT1\n"," B ","A"]})"))),
         R"({"certificates":[{"certificate":"ROOT1\n"},{"certificate":" B "},{"certificate":"A"}]})"},
        {vrk::json::to_string(luxid::to_root_certificates(luxeid::GoRootCertificate{})), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

// Order, duplicates and spaces are all kept, and an error part in the same reply does not hold the
// references back.
TEST(LuxidReplies, AlgorithmReferencesPassUnchanged) {
    const auto reply = from_json<luxeid::GoAlgorithmReferences>(
        R"({"error":{"success":false,"error_code":105},"ref":[" b","a"," b","SHA256 "]})");
    EXPECT_EQ(luxid::to_algorithm_references(reply), (std::vector<std::string>{" b", "a", " b", "SHA256 "}));
}

// Each reply text is read as a verify, a sign and an authenticate result. A success field decides
// before any error: the first row carries code 105 and still gives no error. Without it the code
// is looked up, and an unlisted or missing code, or an empty reply, becomes ReaderError. Verify
// and sign part at 101 and 102, which keep their retry count only for verify.
TEST(LuxidReplies, PinVerdictsAndSignaturesHaveTheirOwnTables) {
    using vrk::VRKError;
    const struct {
        const char* reply;
        std::optional<VRKError> verify;  // none: a verdict
        std::optional<VRKError> sign;    // none: a signature (also authenticate)
        // True for a plain success of false and for codes 103 to 106. It is false for 101 and 102,
        // where signing reports ReaderError.
        bool sign_refused;
    } cases[] = {
        {R"({"success":true,"error":{"errorCode":105}})", {}, {}, false},
        {R"({"success":false})", {}, {}, true},
        {R"({"error":{"errorCode":101}})", VRKError::InvalidPin4RetriesRemaining, VRKError::ReaderError, false},
        {R"({"error":{"errorCode":102}})", VRKError::InvalidPin3RetriesRemaining, VRKError::ReaderError, false},
        {R"({"error":{"errorCode":103}})", VRKError::InvalidPin2RetriesRemaining,
         VRKError::InvalidPin2RetriesRemaining, true},
        {R"({"error":{"errorCode":104}})", VRKError::InvalidPin1RetriesRemaining,
         VRKError::InvalidPin1RetriesRemaining, true},
        {R"({"error":{"errorCode":105}})", VRKError::PinBlockedError, VRKError::PinBlockedError, true},
        {R"({"error":{"errorCode":106}})", VRKError::InvalidPinError, VRKError::InvalidPinError, true},
        {R"({"error":{"errorCode":107}})", VRKError::ReaderError, VRKError::ReaderError, false},
        {R"({"error":{"success":true}})", VRKError::ReaderError, VRKError::ReaderError, false},
        {R"({})", VRKError::ReaderError, VRKError::ReaderError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto verify = frames::reply_answer<luxid::kVerifyPin>(from_json<::luxeid::GoVerifyResult>(c.reply));
        if (c.verify) {
            EXPECT_EQ(verify.error(), *c.verify);
        } else {
            EXPECT_TRUE(verify.has_value());
        }
        const auto sign_reply = from_json<::luxeid::GoSignResult>(c.reply);
        const auto signed_ = frames::sign_answer(frames::reply_answer<luxid::kSign>(sign_reply));
        const auto& signature = signed_.signature;
        const auto auth = frames::reply_answer<luxid::kAuth>(from_json<::luxeid::GoAuthenticateResult>(c.reply));
        if (c.sign) {
            EXPECT_EQ(signature.error(), *c.sign);
            EXPECT_EQ(auth.error(), *c.sign);
        } else {
            // There are two layers here: the outer one says the call gave no error, the inner one
            // whether the reply had data. A refused signature is thus an empty value, not an
            // error.
            EXPECT_EQ(*signature, sign_reply.has_data() ? std::optional<std::string>("s") : std::nullopt);
            EXPECT_EQ(*auth, *signature);
        }
        EXPECT_EQ(signed_.pin_refused, c.sign_refused);
    }
    // The loop only checks that a verdict exists; this pins that success false comes out as the
    // value false.
    EXPECT_EQ(*frames::reply_answer<luxid::kVerifyPin>(from_json<::luxeid::GoVerifyResult>(R"({"success":false})")),
              false);
}

// The order is the reverse of the PIN verdicts above: an error part wins even beside a success of
// true, and an empty error part gives ReaderError. Code 117 is reported although its own error
// part says success.
TEST(LuxidReplies, ChangeAndResetFailOnAnyErrorPart) {
    using vrk::VRKError;
    const struct {
        const char* reply;
        std::optional<VRKError> error;
        // Three states: true, false, and not given, which an empty reply yields without an error.
        // It is compared only in the rows that expect no error.
        std::optional<bool> success;
    } cases[] = {
        {R"({"success":true})", {}, true},
        {R"({"success":false})", {}, false},
        {R"({})", {}, std::nullopt},
        {R"({"success":true,"error":{"success":true,"errorCode":117}})", VRKError::TransactionPukBlockedException, {}},
        {R"({"error":{"errorCode":101}})", VRKError::InvalidPin4RetriesRemaining, {}},
        {R"({"error":{"errorCode":999}})", VRKError::ReaderError, {}},
        {R"({"success":true,"error":{}})", VRKError::ReaderError, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto changed = frames::reply_answer<luxid::kChangePin>(from_json<::luxeid::GoChangeResult>(c.reply));
        const auto reset = frames::reply_answer<luxid::kResetPin>(from_json<::luxeid::GoResetResult>(c.reply));
        if (c.error) {
            EXPECT_EQ(changed.error(), *c.error);
            EXPECT_EQ(reset.error(), *c.error);
        } else {
            EXPECT_EQ(*changed, c.success);
            EXPECT_EQ(*reset, c.success);
        }
    }
}

// Routes are compared by position, so moving one in the module's table fails here even when its
// method, pattern and name are unchanged.
TEST(LuxidModule, InformationRecordAndRouteTable) {
    EXPECT_EQ(vrk::json::to_string(vrk::modules::frames::token_info(luxid::kLuxidCard)),
              R"({"module":{"name":"luxid","isHashedByToken":false},"infoType":"Token"})");
    EXPECT_EQ(kModule.name, "luxid");
    EXPECT_EQ(kModule.target, "vrk_api::modules::mod_luxid::luxid");

    const char* prefix = "/modules/luxeid/apps/token/readers/{reader_id}/";
    const struct {
        const char* method;
        const char* tail;
        const char* name;
    } rows[] = {
        {"GET", "biometric", "read_biometric"},
        {"GET", "picture", "read_picture"},
        {"GET", "address", "read_address"},
        {"GET", "all-data", "read_all_data"},
        {"GET", "root-cert", "read_root_certificate"},
        {"GET", "authentication-cert", "read_authentication_certificate"},
        {"GET", "encryption-cert", "read_encryption_certificate"},
        {"GET", "issuer-cert", "read_issuer_certificate"},
        {"GET", "intermediate-certs", "read_intermediate_certificate"},
        {"GET", "nonrepudiation-cert", "read_non_repudiation_certificate"},
        {"GET", "cert-list", "read_all_certs"},
        {"GET", "../../reset-bulk-pin", "get_reset_bulk_pin"},
        {"GET", "info", "read_token_info"},
        {"GET", "supported-algorithms", "read_supported_alogrithms"},
        {"POST", "change-pin", "post_change_pin"},
        {"POST", "reset-pin", "post_reset_pin"},
        {"POST", "pin-counter", "post_pin_counter"},
        {"POST", "verify-pin", "post_verify_pin"},
        {"POST", "sign", "post_sign"},
        {"POST", "sign_raw", "post_sign_raw"},
        {"POST", "authenticate", "post_authenticate"},
    };
    // Must stop the test on a mismatch, since the loop below indexes both tables with the same
    // counter.
    ASSERT_EQ(kModule.routes.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(kModule.routes[i].method, rows[i].method);
        const std::string tail = rows[i].tail;
        // A tail starting with "../../" leaves the reader part of the prefix. Dropping those six
        // characters turns "../../reset-bulk-pin" into
        // "/modules/luxeid/apps/token/reset-bulk-pin", a route without a reader id.
        const std::string pattern = tail.starts_with("../../") ? "/modules/luxeid/apps/token/" + tail.substr(6)
                                                                 : std::string(prefix) + tail;
        EXPECT_EQ(kModule.routes[i].pattern, pattern);
        EXPECT_EQ(kModule.routes[i].name, rows[i].name);
    }
}

}  // namespace
