// The Luxembourg eID reads of the real vrk-api against the card-access
// simulator: the PACE header and what each card call carries, the reader rules,
// the exact records, the filters, the usage counter, and the log (never a PACE
// secret).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/test_key.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::methods_of;
using vrk::test::HttpAnswer;
using vrk::test::RequestOptions;

const std::string kAtr = "3B8F800180318065B0850300EF120FFF82900073";
const std::string kB = "/v3/modules/luxeid/apps/token";
const std::string kR = kB + "/readers/";
const std::string kLux = "/luxeid.G_Luxeid_Service/";
const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";


// The PACE secrets of these tests; none may ever show in the log.
const std::string kCan = "Can-Xq93";
// Differs from kCan, so the journal shows which of the two secrets a call carried when both
// headers are sent.
const std::string kPin = "Pin-Wd71";

// Wraps a message as the simulator's answer to a call that succeeds. A call that itself fails is
// scripted with "status" in place of "reply".
json reply(const json& r) { return {{"reply", r}}; }

// The three entries differ in their card: one with an ATR, one present but without an ATR, and one
// with no card at all. Tests that need an unknown reader use the id "NOPE", which must stay out of
// this list.
json readers() {
    return json::array({
        {{"id", "LUX"}, {"name", "Lux reader"}, {"card", {{"atr", kAtr}}}},
        {{"id", "NOATR"}, {"name", "Card without ATR"}, {"card", json::object()}},
        {{"id", "EMPTY"}, {"name", "No card"}},
    });
}

// Builds a whole scenario from default answers, with `methods` laid over them by full method path.
// An override replaces the default answer and is not merged into it: overriding readPinTryCounter
// with an empty reply also removes the counter of 3.
json scenario_with(const json& methods) {
    json all = {
        {kLux + "readBiometric", reply({{"issuing_state", "LUX"}})},
        {kLux + "readPicture", reply({{"picture", "UElD"}})},
        {kLux + "readRootCertificate", reply({{"data", {"ROOT1\n"}}})},
        {kLux + "readAuthenticationCertificate", reply({{"data", "AUTH"}})},
        {kLux + "readNonRepudiationCertificate", reply({{"data", " NONREP\r\n"}})},
        {kLux + "getSupportedAlgorithmReferences", reply({{"ref", {"x"}}})},
        {kLux + "readPinTryCounter", reply({{"counter", 3}})},
    };
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    return {{"readers", readers()}, {"methods", all}};
}

// The tests share the API process started for the suite, so its counter and log carry over from
// one test to the next. That is why counts are compared with a value taken just before the
// request, not with fixed numbers.
class LuxidRoutes : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        start({.scenario = scenario_with(json::object()), .log = "vrk_api_main=info,vrk_api=debug"});
    }

    // `text` encrypted for the user folder's device key, as a page sends it.
    static std::string enc(const std::string& text) {
        // The public key is asked for at each call, so the text is encrypted for the key the API
        // holds at that moment.
        const auto key = vrk::test::key_from_public_b64(api().device_public_key());
        return vrk::test::encrypt_b64(key, text);
    }
    static RequestOptions can() { return {.headers = {{"X-Pace-Can", enc(kCan)}}}; }
    // Sends both secrets. The PIN is the one that reaches the card call, as
    // BiometricCarriesTheChosenSecretAndCountsOneRead checks.
    static RequestOptions pin_and_can() {
        return {.headers = {{"X-Pace-Can", enc(kCan)}, {"X-Pace-Pin", enc(kPin)}}};
    }

    // The READ counter of "luxid" for requests without Origin or billing tag.
    static std::uint64_t reads() { return count("luxid", "READ"); }
};

// ---- reads without the card ---------------------------------------------------------------

TEST_F(LuxidRoutes, NoPostInfoNorPinRowsNorHyphenatedSignRaw) {
    // The empty body belongs to a path that has no route; an API error for the unknown reader NOPE
    // would not pass here.
    const auto posted = post(kR + "NOPE/info", json::object());
    EXPECT_EQ(posted.status, 404);
    EXPECT_EQ(posted.body, "");
    // Neither the PIN rows nor a hyphenated sign_raw are served here.
    EXPECT_EQ(post(kR + "LUX/sign-raw", json::object(), can()).status, 404);
    EXPECT_TRUE(journal().empty());
}

// ---- the PACE header -----------------------------------------------------------------------

TEST_F(LuxidRoutes, NoUsablePaceHeaderIsRefusedBeforeAnyCardAccess) {
    // In the last two cases one header is well formed and the other holds bytes above 0x7F. Both
    // are refused, so a good CAN does not make up for a bad PIN header, nor a good PIN for a bad
    // CAN. The plain values "123" and "1234" are no ciphertext, but that is not what is refused: a
    // value that merely fails to decrypt still lets the call go, as the biometric test shows.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"none", {}},
        {"other header", {{"X-Pace", "1"}}},
        {"pin not visible ascii", {{"X-Pace-Pin", "\xC3\xA9"}, {"X-Pace-Can", "123"}}},
        {"can not visible ascii", {{"X-Pace-Pin", "1234"}, {"X-Pace-Can", "1\x80"}}},
    };
    // The GET routes that need a PACE header. pin-counter needs one too, but it is a POST and is
    // therefore checked apart, after the inner loop.
    const char* tails[] = {"biometric", "picture", "all-data", "root-cert", "authentication-cert",
                           "nonrepudiation-cert", "cert-list", "supported-algorithms"};
    const auto before = reads();
    for (const auto& c : cases) {
        for (const char* tail : tails) {
            SCOPED_TRACE(std::string(c.name) + " " + tail);
            // NOPE is not among the readers, so getting the PACE error here also shows that the
            // header is checked before the reader is looked up.
            EXPECT_EQ(error_of(get(kR + "NOPE/" + tail, {.headers = c.headers})), kPaceError);
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(post(kR + "NOPE/pin-counter", json::object(), {.headers = c.headers})), kPaceError);
    }
    // Not even getReaders may have been called.
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(reads(), before);
}

TEST_F(LuxidRoutes, BiometricCarriesTheChosenSecretAndCountsOneRead) {
    set_scenario(scenario_with({{kLux + "readBiometric",
                                 reply({{"first_name", "\u00a0Jean Luc\t"},
                                        {"issuing_state", "LUX"},
                                        {"document_number", " SPEC123\n"}})}}));
    const auto before = reads();
    const auto answer = get(kR + "LUX/biometric", can());
    EXPECT_EQ(data_of(answer), (json{{"cardDeliveryMunicipality", "LUX"}, {"chipNumber", "SPEC123"},
                                     {"firstNames", "Jean Luc"}}));
    // The parsed comparison above ignores the order of the keys. Comparing the raw text fixes that
    // order, and also that fields the card did not give are left out.
    EXPECT_EQ(data_text(answer), R"({"cardDeliveryMunicipality":"LUX","chipNumber":"SPEC123","firstNames":"Jean Luc"})");
    EXPECT_EQ(reads(), before + 1);

    ASSERT_EQ(data_of(get(kR + "LUX/biometric", pin_and_can())).size(), 3u);
    // A value that does not decrypt: the call still goes, without a secret.
    ASSERT_EQ(data_of(get(kR + "LUX/biometric", {.headers = {{"X-Pace-Pin", "bm90IGVuY3J5cHRlZA=="}}})).size(), 3u);
    EXPECT_EQ(reads(), before + 3);

    // Each request makes two calls, getReaders and then the read, so the three biometric calls sit
    // at the odd indexes 1, 3 and 5.
    const auto calls = journal();
    ASSERT_EQ(methods_of(calls), (std::vector<std::string>{kGetReaders, kLux + "readBiometric", kGetReaders,
                                                           kLux + "readBiometric", kGetReaders,
                                                           kLux + "readBiometric"}));
    // The comparisons are of the whole request, so an additional field would fail them. A CAN goes
    // with pace_type 1, a PIN goes without a pace_type, and a header that does not decrypt leaves
    // just the reader id.
    EXPECT_EQ(calls[1]["request"], (json{{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}}));
    EXPECT_EQ(calls[3]["request"], (json{{"reader_id", "LUX"}, {"pace_secret", kPin}}));
    EXPECT_EQ(calls[5]["request"], (json{{"reader_id", "LUX"}}));
    EXPECT_TRUE(logged("using reader:LUX with ATR:" + kAtr));
}

TEST_F(LuxidRoutes, TheLogNamesTheKindNeverTheSecret) {
    // One request with the CAN alone and one with both headers, so that both kinds of log line are
    // written before the log is searched for the secrets.
    ASSERT_TRUE(data_of(get(kR + "LUX/biometric", can())).is_object());
    ASSERT_TRUE(data_of(get(kR + "LUX/picture", pin_and_can())).is_object());
    EXPECT_TRUE(logged("Request Pace Info: Can"));
    EXPECT_TRUE(logged("Request Pace Info: Pin"));
    const std::string log = output();
    EXPECT_EQ(log.find(kCan), std::string::npos);
    EXPECT_EQ(log.find(kPin), std::string::npos);
}

// ---- the reader ------------------------------------------------------------------------------

TEST_F(LuxidRoutes, CallFailureIsTheSandboxError) {
    // The call itself ends with status UNAVAILABLE, unlike a reply that carries an error part, and
    // it maps to a different error. A failed read must leave the counter as it was.
    set_scenario(scenario_with({{kLux + "readPicture", {{"status", {{"code", "UNAVAILABLE"}}}}}}));
    const auto before = reads();
    EXPECT_EQ(error_of(get(kR + "LUX/picture", can())), kSandboxConnection);
    EXPECT_EQ(reads(), before);
}

// ---- identity reads ---------------------------------------------------------------------------

TEST_F(LuxidRoutes, PictureAndAllDataFilters) {
    // The numbers become strings, and neither -1 nor 0 is treated as absent. The raw text is
    // compared because its order, picture, width, height, is not alphabetical and would be lost in
    // parsed JSON.
    set_scenario(scenario_with({{kLux + "readPicture", reply({{"width", -1}, {"height", 0}, {"picture", " UElD "}})}}));
    EXPECT_EQ(data_text(get(kR + "LUX/picture", can())), R"({"picture":"UElD","width":"-1","height":"0"})");

    const json picture = {{"picture", "UElD"}, {"width", "-1"}, {"height", "0"}};
    const json biometric = {{"cardDeliveryMunicipality", "LUX"}};
    // No filter means both parts. The card is read picture first whatever the order of the
    // filters, and a repeated filter reads its part once. "rn" selects the biometric part. Names
    // are matched by case, so "Picture", like the unknown "address", selects nothing and gives an
    // empty object, not an error.
    const struct {
        const char* query;
        json data;
        std::vector<std::string> calls;
    } cases[] = {
        {"", {{"picture", picture}, {"biometric", biometric}}, {kLux + "readPicture", kLux + "readBiometric"}},
        {"?filter=biometric&filter=picture", {{"picture", picture}, {"biometric", biometric}},
         {kLux + "readPicture", kLux + "readBiometric"}},
        {"?filter=rn", {{"biometric", biometric}}, {kLux + "readBiometric"}},
        {"?filter=picture&filter=picture", {{"picture", picture}}, {kLux + "readPicture"}},
        {"?filter=Picture", json::object(), {}},
        {"?filter=address", json::object(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        api().mark_journal();
        const auto before = reads();
        EXPECT_EQ(data_of(get(kR + "LUX/all-data" + c.query, can())), c.data);
        // The reader is looked up once for the whole request, even when two parts are read or none
        // is.
        std::vector<std::string> expected{kGetReaders};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(methods_of(journal()), expected);
        // The counter goes up by one for the request, not for each card call: two parts count
        // once, and so does a filter that selects nothing.
        EXPECT_EQ(reads(), before + 1);
    }
}

TEST_F(LuxidRoutes, AnErrorPartFailsTheReadWhateverItsSuccess) {
    // The presence of an error part is what fails the read. Code 104 gives its own error even
    // beside success true, while a missing code and the unknown code 999 both fall back to
    // kReaderError.
    const struct {
        json error;
        ApiError expected;
    } cases[] = {
        {{{"success", true}, {"error_code", 104}}, kInvalidPin1},
        {{{"success", true}}, kReaderError},
        {{{"error_code", 999}}, kReaderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.dump());
        // Both replies also carry usable data beside the error part, to show that none of it is
        // passed on.
        set_scenario(scenario_with({{kLux + "readBiometric", reply({{"error", c.error}, {"first_name", "A"}})},
                                    {kLux + "readPinTryCounter", reply({{"error", c.error}, {"counter", 3}})}}));
        api().mark_journal();
        const auto before = reads();
        EXPECT_EQ(error_of(get(kR + "LUX/biometric", can())), c.expected);
        EXPECT_EQ(error_of(get(kR + "LUX/all-data", can())), c.expected);
        EXPECT_EQ(error_of(post(kR + "LUX/pin-counter", json::object(), can())), c.expected);
        EXPECT_EQ(reads(), before);
        // all-data: the picture is read first, then the failing biometric read.
        EXPECT_EQ(methods_of(journal()),
                  (std::vector<std::string>{kGetReaders, kLux + "readBiometric", kGetReaders, kLux + "readPicture",
                                            kLux + "readBiometric", kGetReaders, kLux + "readPinTryCounter"}));
    }
}

// ---- certificates ---------------------------------------------------------------------------------

TEST_F(LuxidRoutes, CertificateReads) {
    // Root certificates come as a list and keep their whitespace, so "ROOT1\n" and " R2 " are
    // answered as they are. The other two come as a single string and are trimmed: " NONREP\r\n"
    // becomes "NONREP".
    set_scenario(scenario_with({{kLux + "readRootCertificate", reply({{"data", {"ROOT1\n", " R2 "}}})}}));
    const struct {
        const char* tail;
        std::string method;
        const char* data;
    } cases[] = {
        {"root-cert", "readRootCertificate", R"({"certificates":[{"certificate":"ROOT1\n"},{"certificate":" R2 "}]})"},
        {"authentication-cert", "readAuthenticationCertificate", R"({"certificates":[{"certificate":"AUTH"}]})"},
        {"nonrepudiation-cert", "readNonRepudiationCertificate", R"({"certificates":[{"certificate":"NONREP"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        api().mark_journal();
        const auto before = reads();
        EXPECT_EQ(data_text(get(kR + "LUX/" + c.tail, can())), c.data);
        EXPECT_EQ(methods_of(journal()), (std::vector<std::string>{kGetReaders, kLux + c.method}));
        EXPECT_EQ(reads(), before + 1);
    }
    // A reply without root certificates gives an empty object, not a "certificates" key with an
    // empty list.
    set_scenario(scenario_with({{kLux + "readRootCertificate", reply(json::object())}}));
    EXPECT_EQ(data_text(get(kR + "LUX/root-cert", can())), "{}");
}

TEST_F(LuxidRoutes, CertificateListReadsInItsOwnOrderAndStopsAtTheFirstFailure) {
    const std::string root = kLux + "readRootCertificate";
    const std::string auth = kLux + "readAuthenticationCertificate";
    const std::string nonrep = kLux + "readNonRepudiationCertificate";
    // The order is always root, authentication, non-repudiation, in the answer as in the card
    // calls. In the first case the filters name them the other way round and the root is still
    // read first. In the last case an unknown name, a name in the wrong case and an empty filter
    // select nothing, which is not the same as sending no filter at all.
    const struct {
        const char* query;
        const char* data;
        std::vector<std::string> calls;
    } cases[] = {
        {"?filter=nonRepudiationCertificate&filter=rootCertificate",
         R"({"rootCertificate":{"certificates":[{"certificate":"ROOT1\n"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"NONREP"}]}})",
         {root, nonrep}},
        {"",
         R"({"rootCertificate":{"certificates":[{"certificate":"ROOT1\n"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"AUTH"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"NONREP"}]}})",
         {root, auth, nonrep}},
        {"?filter=authenticationCertificate&filter=authenticationCertificate",
         R"({"authenticationCertificate":{"certificates":[{"certificate":"AUTH"}]}})", {auth}},
        {"?filter=intermediateCertificates&filter=RootCertificate&filter=", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        api().mark_journal();
        const auto before = reads();
        EXPECT_EQ(data_text(get(kR + "LUX/cert-list" + c.query, can())), c.data);
        std::vector<std::string> expected{kGetReaders};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(methods_of(journal()), expected);
        EXPECT_EQ(reads(), before + 1);
    }

    // Only the authentication read is overridden, so the root read before it succeeds. The list
    // request must still answer with the error, without the root certificate already read, and
    // must not go on to the non-repudiation certificate.
    set_scenario(scenario_with({{auth, reply({{"error", {{"success", true}, {"error_code", 104}}}, {"data", "A"}})}}));
    api().mark_journal();
    const auto before = reads();
    EXPECT_EQ(error_of(get(kR + "LUX/authentication-cert", can())), kInvalidPin1);
    EXPECT_EQ(error_of(get(kR + "LUX/cert-list", can())), kInvalidPin1);
    EXPECT_EQ(methods_of(journal()), (std::vector<std::string>{kGetReaders, auth, kGetReaders, root, auth}));
    EXPECT_EQ(reads(), before);
}

// ---- try counter and algorithms ------------------------------------------------------------------

TEST_F(LuxidRoutes, PinTryCounterSendsTheReference) {
    // field4 is the pin_reference expected in the card call. A missing reference, a null one and
    // "Local" all send 1, while "Global" sends no such field. Other keys in the body are ignored.
    const struct {
        json body;
        std::optional<int> field4;
    } cases[] = {
        {json::object(), 1},
        {{{"reference", nullptr}}, 1},
        {{{"reference", "Local"}, {"other", 1}}, 1},
        {{{"reference", "Global"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        api().mark_journal();
        const auto before = reads();
        EXPECT_EQ(data_text(post(kR + "LUX/pin-counter", c.body, can())), R"({"counter":3})");
        // Filtered to this one method, so the getReaders call of the same request is not in the
        // list and the read is at index 0.
        const auto calls = journal(kLux + "readPinTryCounter");
        ASSERT_EQ(calls.size(), 1u);
        json expected = {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}};
        if (c.field4) expected["pin_reference"] = *c.field4;
        EXPECT_EQ(calls[0]["request"], expected);
        EXPECT_EQ(reads(), before + 1);
    }

    api().mark_journal();
    // These requests carry no PACE header and name an unknown reader, yet the answer is the JSON
    // error: the body is checked before both. The reference is matched by case, so "global" is
    // refused, as are a number and a body that is an array.
    for (const json& body : {json{{"reference", "global"}}, json{{"reference", 1}}, json::array()}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(error_of(post(kR + "NOPE/pin-counter", body)), kJsonError);
    }
    EXPECT_TRUE(journal().empty());

    // A reply without a counter gives an empty object; the missing value is not reported as 0.
    set_scenario(scenario_with({{kLux + "readPinTryCounter", reply(json::object())}}));
    EXPECT_EQ(data_text(post(kR + "LUX/pin-counter", json::object(), can())), "{}");
}

TEST_F(LuxidRoutes, AlgorithmsPassUnchangedBesideAnErrorPart) {
    // Here, unlike in the other reads, an error part is ignored and the request still succeeds.
    // The references keep their order, spaces and duplicates, and a reply without any gives an
    // empty list instead of leaving the key out.
    const struct {
        json reply;
        const char* data;
    } cases[] = {
        {{{"error", {{"success", false}, {"error_code", 105}}}, {"ref", {" b", "a", " b"}}}, R"({"ref":[" b","a"," b"]})"},
        {{{"error", {{"error_code", 105}}}}, R"({"ref":[]})"},
        {json::object(), R"({"ref":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        set_scenario(scenario_with({{kLux + "getSupportedAlgorithmReferences", reply(c.reply)}}));
        const auto before = reads();
        EXPECT_EQ(data_text(get(kR + "LUX/supported-algorithms", can())), c.data);
        // Counted even when the reply had an error part, since the request was answered with data.
        EXPECT_EQ(reads(), before + 1);
    }
}

}  // namespace
