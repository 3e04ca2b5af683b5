// The conversions of the Airbus token module's replies (its own and the
// token-service steps' it shares), checked on the exact JSON they give:
// certificate lists, algorithm references and the verdict of the sign and
// authenticate replies.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "modules/mod_airbus/airbus.hpp"

namespace {

namespace airbus_pb = ::airbus;
namespace module = vrk::modules::mod_airbus::airbus;
namespace frames = vrk::modules::frames;
namespace steps = vrk::modules::frames::token_service;
using vrk::VRKError;

// The parser refuses unknown fields by default, so a misspelt field name in a case fails here,
// with its text shown, and is not silently dropped.
template <class Message>
Message from_json(const std::string& text) {
    Message m;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a message cannot do.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &m).ok()) << text;
    return m;
}

// The whole text is compared, so key order and absent keys count too. An "id" of two blanks must
// give "id":"", while an entry without fields must stay {}. The list is neither sorted nor freed
// of duplicates: 2, 1, 2 comes out as 2, 1, 2. Error code 104 without certificates gives an empty
// list here, though the same code is an error for the sign and authenticate replies below.
TEST(AirbusCertificates, EveryCertificateOfTheReplyInOrderTrimmedTheErrorPartUnread) {
    const struct {
        const char* what;
        std::string reply;
        std::string json;
    } cases[] = {
        {"no certificates: the list stays", R"({})", R"({"certificates":[]})"},
        {"an error part and nothing else", R"({"error":{"success":false,"error_code":104}})", R"({"certificates":[]})"},
        {"three fields trimmed, in key order",
         R"({"certificates":[{"id":" k1\n","certificate_type":"\tX509 ","certificate":" MII "}]})",
         R"({"certificates":[{"certificate":"MII","certificateType":"X509","id":"k1"}]})"},
        {"absent fields stay absent, a blank one is empty",
         R"({"certificates":[{"certificate":"A"},{},{"id":"  "}]})",
         R"({"certificates":[{"certificate":"A"},{},{"id":""}]})"},
        {"Unicode white space at the ends goes, inner white space stays",
         "{\"certificates\":[{\"certificate\":\"\\u00a0A B\\u2003\"}]}", R"({"certificates":[{"certificate":"A B"}]})"},
        {"reply order, the error part beside the list ignored",
         R"({"error":{"error_code":1},"certificates":[{"certificate":"2"},{"certificate":"1"},{"certificate":"2"}]})",
         R"({"certificates":[{"certificate":"2"},{"certificate":"1"},{"certificate":"2"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = from_json<airbus_pb::GoAirbusCertificates>(c.reply);
        EXPECT_EQ(vrk::json::to_string(module::to_certificates_response(reply)), c.json);
    }
}

// Unlike the certificate fields, references are not trimmed: " RSA " and "RSA" stay different
// entries, and the blank and the repeated one are kept. The error code beside them changes
// nothing.
TEST(AirbusAlgorithms, ReferencesAsReceived) {
    const auto reply = from_json<airbus_pb::GoAlgorithmReferences>(
        R"({"error":{"error_code":7},"ref":[" RSA ","RSA",""," RSA "]})");
    EXPECT_EQ(steps::to_algorithm_references(reply), (std::vector<std::string>{" RSA ", "RSA", "", " RSA "}));
    EXPECT_TRUE(steps::to_algorithm_references(from_json<airbus_pb::GoAlgorithmReferences>("{}")).empty());
}

// A "success" field at the top of the reply makes it a result, even when it is false: the second
// case carries code 106 and still gives "x". Only without that field does the error code choose
// the error, and codes outside 103 to 106 give ReaderError. A "success" inside the error part does
// not count, nor does data alone.
TEST(AirbusVerdicts, SignAndAuthenticateRepliesShareOneRule) {
    const struct {
        const char* what;
        std::string reply;
        // The outer optional says whether a result is expected, the inner one whether it has data.
        // std::nullopt leaves the outer one empty, while std::optional<std::string>() fills it
        // with an inner one that is empty, as for success without data.
        std::optional<std::optional<std::string>> text;  // absent: an error
        VRKError error = VRKError::ReaderError;
    } cases[] = {
        {"success true, data trimmed", R"({"success":true,"data":" c2ln\n"})", std::optional<std::string>("c2ln")},
        {"success false is a result", R"({"success":false,"data":"x","error":{"error_code":106}})",
         std::optional<std::string>("x")},
        {"success without data", R"({"success":true})", std::optional<std::string>()},
        {"blank data", R"({"success":true,"data":"  "})", std::optional<std::string>("")},
        {"103", R"({"error":{"error_code":103}})", std::nullopt, VRKError::InvalidPin2RetriesRemaining},
        {"104", R"({"error":{"error_code":104}})", std::nullopt, VRKError::InvalidPin1RetriesRemaining},
        {"105", R"({"error":{"error_code":105}})", std::nullopt, VRKError::PinBlockedError},
        {"106", R"({"error":{"error_code":106}})", std::nullopt, VRKError::InvalidPinError},
        {"another code", R"({"error":{"error_code":101}})", std::nullopt, VRKError::ReaderError},
        {"an error without code", R"({"error":{"success":false,"error_description":"x"}})", std::nullopt,
         VRKError::ReaderError},
        {"nothing", R"({"data":"x"})", std::nullopt, VRKError::ReaderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A reply without data answers no "data" key (no empty text).
        using P = vrk::modules::mod_airbus::Airbus;
        // The sign reply passes through one more step than the authenticate reply, sign_answer(),
        // and its signature must still hold the same value or error.
        const auto signed_text = vrk::modules::frames::sign_answer(
                                     frames::reply_answer<steps::kSign<P>>(from_json<airbus_pb::GoSignResult>(c.reply)))
                                     .signature;
        const auto auth_text =
            frames::reply_answer<steps::kAuthenticate<P>>(from_json<airbus_pb::GoAuthenticateResult>(c.reply));
        // Both pointers sit in one braced list, so this compiles only while the two results have
        // the same type.
        for (const auto* result : {&signed_text, &auth_text}) {
            if (c.text) {
                // Fatal, because reading the value of a result that holds an error is undefined.
                // It ends the whole test, so later cases do not run.
                ASSERT_TRUE(result->has_value());
                // Compares optionals and not just texts, so missing data and blank data, which is
                // trimmed to "", stay distinct.
                EXPECT_EQ(**result, *c.text);
            } else {
                ASSERT_FALSE(result->has_value());
                EXPECT_EQ(result->error(), c.error);
            }
        }
    }
}

}  // namespace
