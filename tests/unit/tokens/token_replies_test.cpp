// The reply conversions of the LuxTrust and JCOP token modules and of the
// token service steps they share, one table per conversion, checked on the
// exact JSON or error they give.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/mod_jcop/jcop.hpp"
#include "modules/mod_luxtrust/luxtrust.hpp"

namespace {

using vrk::VRKError;
namespace jcop_module = vrk::modules::mod_jcop::jcop;
namespace luxtrust_module = vrk::modules::mod_luxtrust::luxtrust;
namespace frames = vrk::modules::frames;
namespace steps = vrk::modules::frames::token_service;
using vrk::modules::mod_jcop::Jcop;
using vrk::modules::mod_luxtrust::LuxTrust;

// Protobuf's parser refuses unknown fields by default, so a misspelled key in a table fails the
// test. The check does not stop the test, and the message is returned as far as it was filled.
template <class Message>
Message from_json(const std::string& text) {
    Message m;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &m).ok()) << text;
    return m;
}

// The JSON of a record, or the error's number.
template <class T>
std::string outcome(const vrk::Result<T>& result) {
    if (!result) return "error " + std::to_string(static_cast<int>(result.error()));
    return vrk::json::to_string(*result);
}
// Must give the same form as the error branch of outcome, or no error row would match.
std::string error(VRKError e) { return "error " + std::to_string(static_cast<int>(e)); }

// An error part decides the answer just by being there, even beside data or with success set to
// true. Codes 127 and 105 have errors of their own; 259 and a missing code give ReaderError.
// Trimming also covers Unicode spaces such as U+00A0. A reply without data still gives one
// certificate entry, with no text in it.
TEST(LuxTrustReplies, CertificatesAreTrimmedAndFailOnAnyErrorPart) {
    const struct {
        const char* reply;
        std::string expected;
    } cases[] = {
        {R"({"data":" AUTH\n"})", R"({"certificates":[{"certificate":"AUTH"}]})"},
        {R"({"data":"\u00a0\u2003"})", R"({"certificates":[{"certificate":""}]})"},
        {R"({})", R"({"certificates":[{}]})"},
        {R"({"error":{"error_code":127},"data":"AUTH"})", error(VRKError::CertificateNotFoundException)},
        {R"({"error":{"success":true,"error_code":105}})", error(VRKError::PinBlockedError)},
        {R"({"error":{"error_code":259}})", error(VRKError::ReaderError)},
        {R"({"error":{"success":false}})", error(VRKError::ReaderError)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(outcome(luxtrust_module::to_certificates(from_json<luxtrust::GoByteBuffer>(c.reply))), c.expected);
    }
}

// Nothing is trimmed, sorted or merged here, so a repeated B stays twice and in its place. No data
// at all gives a record without its list, and an error part with nothing in it still counts as an
// error.
TEST(LuxTrustReplies, RootCertificatesKeepEveryElementAsSent) {
    const struct {
        const char* reply;
        std::string expected;
    } cases[] = {
        {R"({"data":[" R1 ","R2\n"]})", R"({"certificates":[{"certificate":" R1 "},{"certificate":"R2\n"}]})"},
        {R"({"data":["B","A","B"]})",
         R"({"certificates":[{"certificate":"B"},{"certificate":"A"},{"certificate":"B"}]})"},
        {R"({"data":[""]})", R"({"certificates":[{"certificate":""}]})"},
        {R"({})", "{}"},
        {R"({"error":{"error_code":127},"data":["R1"]})", error(VRKError::CertificateNotFoundException)},
        {R"({"error":{}})", error(VRKError::ReaderError)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(outcome(luxtrust_module::to_root_certificates(from_json<luxtrust::GoRootCertificate>(c.reply))),
                  c.expected);
    }
}

// This conversion cannot fail, so its result is written directly and not through outcome. A field
// that was not sent leaves its key out, while one holding just whitespace is kept as an empty
// text.
TEST(JcopReplies, CertificateIsThreeTrimmedTextsAndIgnoresTheErrorPart) {
    const struct {
        const char* reply;
        const char* expected;
    } cases[] = {
        {R"({"certificate":" AUTH\n","certificate_type":"X509","id":"01"})",
         R"({"certificate":"AUTH","certificateType":"X509","id":"01"})"},
        {R"({"error":{"error_code":105},"certificate":"ENC"})", R"({"certificate":"ENC"})"},
        {R"({"certificate_type":" \t","id":"\u00a0x"})", R"({"certificateType":"","id":"x"})"},
        {R"({"error":{"success":false}})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(vrk::json::to_string(jcop_module::to_jcop_certificate(from_json<jcop::GoJcopCertificate>(c.reply))),
                  c.expected);
    }
}

// If the reply has a success value, the text is returned even when that value is false, and an
// error part beside it is ignored; false then marks the PIN as refused. Without a success value,
// codes 103 to 106 give a PIN error and mark the refusal. Any other code, or no error part, is a
// ReaderError and no refusal. Note that 103 belongs to PIN 2 and 104 to PIN 1.
TEST(TokenServiceReplies, SignAndAuthenticateRepliesAreJudgedBySuccessThenFourCodes) {
    const struct {
        const char* reply;
        // Also selects the module: a row with a value goes through LuxTrust's sign step, a row
        // without one through JCOP's.
        std::optional<std::string> when_absent;
        std::string expected;  // the text, "(none)", or the error
        bool refused;
    } cases[] = {
        {R"({"success":true,"data":"  c2ln\n"})", {}, "c2ln", false},
        {R"({"success":true})", std::string(), "", false},
        {R"({"success":true})", {}, "(none)", false},
        {R"({"success":false,"data":" x "})", {}, "x", true},
        {R"({"success":true,"error":{"error_code":106}})", {}, "(none)", false},
        {R"({"error":{"error_code":103}})", {}, error(VRKError::InvalidPin2RetriesRemaining), true},
        {R"({"error":{"error_code":104}})", {}, error(VRKError::InvalidPin1RetriesRemaining), true},
        {R"({"error":{"error_code":105}})", {}, error(VRKError::PinBlockedError), true},
        {R"({"error":{"error_code":106}})", {}, error(VRKError::InvalidPinError), true},
        {R"({"error":{"error_code":101}})", {}, error(VRKError::ReaderError), false},
        {R"({"error":{"error_code":107}})", {}, error(VRKError::ReaderError), false},
        {R"({"error":{"success":false}})", {}, error(VRKError::ReaderError), false},
        {R"({"data":"c2ln"})", {}, error(VRKError::ReaderError), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The sign row of JCOP (no data: no "data" key), or of LuxTrust (no data: "").
        const auto answer = c.when_absent
                                ? frames::sign_answer(frames::reply_answer<steps::kSign<LuxTrust>>(
                                      from_json<luxtrust::GoSignResult>(c.reply)))
                                : frames::sign_answer(frames::reply_answer<steps::kSign<Jcop>>(
                                      from_json<jcop::GoSignResult>(c.reply)));
        const auto& text = answer.signature;
        // There are two layers: the outer one holds an error or an answer, the inner one a text or
        // nothing. Writing the inner nothing as "(none)" keeps it apart from an empty signature.
        const std::string got = !text ? error(text.error()) : (*text ? **text : std::string("(none)"));
        EXPECT_EQ(got, c.expected);
        // Checked apart from the text, because a refusal can come with a signature text, as in the
        // row with success false, as well as with an error.
        EXPECT_EQ(answer.pin_refused, c.refused);
        // LuxTrust's authenticate reply reads the same.
        const auto auth = frames::reply_answer<steps::kAuthenticate<LuxTrust>>(
            from_json<luxtrust::GoAuthenticateResult>(c.reply));
        // This runs for every row, but compares just whether there is an answer or an error, not
        // the text or which error it is.
        EXPECT_EQ(auth.has_value(), text.has_value());
    }
}

// The reply has both a failed success and a blocked-PIN code, and the references still come
// through with their spaces, order and repeats. An empty message gives an empty list.
TEST(TokenServiceReplies, AlgorithmReferencesPassUnchangedWhateverTheErrorPart) {
    const auto reply = from_json<jcop::GoAlgorithmReferences>(
        R"({"error":{"success":false,"error_code":105},"ref":[" b","a"," b"]})");
    EXPECT_EQ(steps::to_algorithm_references(reply), (std::vector<std::string>{" b", "a", " b"}));
    EXPECT_TRUE(steps::to_algorithm_references(luxtrust::GoAlgorithmReferences{}).empty());
}

}  // namespace
