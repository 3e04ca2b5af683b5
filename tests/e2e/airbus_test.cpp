// The Airbus token routes of the real vrk-api against the card-access
// simulator: the certificate lists and what each read calls and counts, the
// fixed and unsupported answers, PIN verification, signing with the bulk PIN
// shared with the other token modules, authentication without it, and the log
// (never a PIN).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/pin_dialog.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::HttpAnswer;
using vrk::test::kOpenPinDialog;
using vrk::test::reply;
using vrk::test::RequestOptions;

const std::string kAtr = "3B7F96000080318065B0850300EF120FFF82900073";
// Routes and gRPC paths are built by joining: kR + "T1/sign" is the HTTP route of a signature on
// reader T1, and kAirbus + "sign" is the full method path, which serves both as the key in the
// scenario and as the name to look for in the journal.
const std::string kA = "/v3/modules/airbus/apps/token";
const std::string kR = kA + "/readers/";
const std::string kAirbus = "/airbus.G_Airbus_Service/";
const std::string kLuxTrustR = "/v3/modules/luxtrust/apps/token/readers/";
const std::string kLuxTrust = "/luxtrust.G_LuxTrust_Service/";
const std::string kJcopR = "/v3/modules/jcop3/apps/token/readers/";
const std::string kJcop = "/jcop.G_Jcop_Service/";


// A scenario answer that fails the call with a gRPC status instead of a reply. The tests expect
// the API to turn it into kSandboxConnection and to count nothing.
json unavailable() { return {{"status", {{"code", "UNAVAILABLE"}}}}; }

// These names are both the keys for the default replies and the source of the certificate texts in
// them, see scenario_with.
const char* const kCertificateMethods[] = {"readAuthenticationCertificates", "readEncryptionCertificates",
                                           "readSigningCertificates", "readRootCertificates",
                                           "readIssuerCertificates"};

// Builds a complete scenario from defaults in which every listed call succeeds. Entries in
// `methods` are keyed by the full gRPC path and replace the default of that path, so a test states
// only what differs. Passing an empty object gives back the plain defaults, which several tests
// use to undo an earlier answer.
json scenario_with(const json& methods) {
    json all = {
        {kAirbus + "getSupportedAlgorithmReferences", reply({{"ref", {"RSA"}}})},
        {kAirbus + "verifyPin", reply({{"success", true}})},
        {kAirbus + "sign", reply({{"success", true}, {"data", "c2ln"}})},
        {kAirbus + "authenticate", reply({{"success", true}, {"data", "YXV0aA=="}})},
        {kLuxTrust + "sign", reply({{"success", true}})},
        {kJcop + "sign", reply({{"success", true}, {"data", "amNvcA=="}})},
    };
    // Characters 4 to 7 of the method name become the certificate: "readRootCertificates" gives
    // "Root" and "readSigningCertificates" gives "Sign". Each kind thus has its own text, and a
    // list filled from the wrong call shows up in the comparison.
    for (const char* method : kCertificateMethods)
        all[kAirbus + method] = reply({{"certificates", {{{"certificate", std::string(method).substr(4, 4)}}}}});
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    // T1 and PAD carry the same card and differ in `pinpad`. That flag decides whether a PIN from
    // the request body goes to the card call (T1) or is left out of it (PAD).
    const json readers = json::array({
        {{"id", "T1"}, {"name", "Token reader"}, {"pinpad", false}, {"card", {{"atr", kAtr}}}},
        {{"id", "PAD"}, {"name", "PIN pad"}, {"pinpad", true}, {"card", {{"atr", kAtr}}}},
        {{"id", "NOATR"}, {"name", "Card without ATR"}, {"card", json::object()}},
        {{"id", "EMPTY"}, {"name", "No card"}},
    });
    return {{"readers", readers}, {"methods", all}};
}

// Every test starts with an empty bulk-PIN cache (emptied by the Airbus route).
class AirbusRoutes : public vrk::test::PinRoutesTest {
protected:
    // gtest runs this once for the whole suite, so the tests share what is started here, including
    // the usage counters. That is why they compare a counter with its value before the request and
    // not with a fixed number.
    static void SetUpTestSuite() { start({.scenario = scenario_with(json::object()), .args = {"--workers", "2"}}); }
    std::string reset_bulk_pin_path() const override { return kA + "/reset-bulk-pin"; }

    // The Airbus card calls since the mark, by method name, in call order.
    static std::vector<std::string> airbus_calls() {
        // The journal can also hold calls to other services, so only methods that start with the
        // Airbus prefix are taken. `rfind(kAirbus, 0) == 0` matches at position 0 alone, and a
        // line without a method counts as an empty name and is passed over.
        std::vector<std::string> names;
        for (const json& call : journal()) {
            const std::string method = call.value("method", "");
            if (method.rfind(kAirbus, 0) == 0) names.push_back(method.substr(kAirbus.size()));
        }
        return names;
    }
    // The request bodies sent to one Airbus method, in journal order. Comparing the whole vector
    // checks the number of calls as well as their fields; a field that should not have been sent
    // makes the comparison fail.
    static std::vector<json> requests(const std::string& method) {
        std::vector<json> out;
        for (const json& call : journal(kAirbus + method)) out.push_back(call["request"]);
        return out;
    }

    // The counter of `use_case` for "airbus".
    static std::uint64_t counted(const std::string& use_case) { return count("airbus", use_case); }
};

// ---- certificates ----------------------------------------------------------------------------

TEST_F(AirbusRoutes, CertListReadsTheFilteredKindsInReadOrderAndWritesRecordOrder) {
    // The spaces around "A1" must be gone in the answer. The two entries also lack different
    // fields, which shows that a field the card did not send is omitted and not written as an
    // empty string.
    const json two_auth = reply({{"certificates",
                                  {{{"certificate", " A1 "}, {"certificate_type", "X509"}},
                                   {{"certificate", "A2"}, {"id", "k2"}}}}});
    const json methods = {
        {kAirbus + "readAuthenticationCertificates", two_auth},
        {kAirbus + "readIssuerCertificates", reply(json::object())},
    };
    const std::vector<std::string> all_reads = {"readAuthenticationCertificates", "readEncryptionCertificates",
                                                "readSigningCertificates", "readRootCertificates",
                                                "readIssuerCertificates"};
    // `calls` is the expected order of card reads and `data` the exact text of the answer. The two
    // orders differ: without a filter the authentication certificates are read first, but the root
    // certificates are written first. The order of the filters in the query matters for neither,
    // as the first case shows, and a repeated filter leads to a single read. In the last case no
    // value is a known kind: wrong capitals, an unknown name, two names joined by a comma, and an
    // empty value. The result is an empty object without any card call.
    const struct {
        const char* query;
        std::vector<std::string> calls;
        std::string data;
    } cases[] = {
        {"?filter=issuerCertificate&filter=authenticationCertificate",
         {"readAuthenticationCertificates", "readIssuerCertificates"},
         R"({"authenticationCertificate":{"certificates":[{"certificate":"A1","certificateType":"X509"},)"
         R"({"certificate":"A2","id":"k2"}]},"issuerCertificate":{"certificates":[]}})"},
        {"", all_reads,
         R"({"rootCertificate":{"certificates":[{"certificate":"Root"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"A1","certificateType":"X509"},)"
         R"({"certificate":"A2","id":"k2"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"Sign"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"Encr"}]},)"
         R"("issuerCertificate":{"certificates":[]}})"},
        {"?filter=rootCertificate", {"readRootCertificates"}, R"({"rootCertificate":{"certificates":[{"certificate":"Root"}]}})"},
        {"?filter=nonRepudiationCertificate&filter=nonRepudiationCertificate",
         {"readSigningCertificates"}, R"({"nonRepudiationCertificate":{"certificates":[{"certificate":"Sign"}]}})"},
        {"?filter=encryptionCertificate", {"readEncryptionCertificates"},
         R"({"encryptionCertificate":{"certificates":[{"certificate":"Encr"}]}})"},
        {"?filter=RootCertificate&filter=intermediateCertificates&filter=rootCertificate,issuerCertificate&filter=",
         {}, "{}"},
    };
    set_scenario(scenario_with(methods));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Limits the journal to this case; otherwise the reads of the earlier cases would be part
        // of airbus_calls().
        api().mark_journal();
        const auto before = counted("READ");
        const auto answer = get(kR + "T1/cert-list" + c.query);
        data_of(answer);  // 200, signature verified
        // Compares text, because parsed JSON objects are equal whatever the order of their keys,
        // and the order is part of what is tested here.
        EXPECT_EQ(data_text(answer), c.data);
        EXPECT_EQ(airbus_calls(), c.calls);
        for (const json& call : journal()) {
            if (call.value("method", "").rfind(kAirbus, 0) == 0) {
                EXPECT_EQ(call["request"], (json{{"reader_id", "T1"}}));
            }
        }
        // The request is counted once, however many card calls it makes: five reads add 1, and so
        // does the last case, which makes none.
        EXPECT_EQ(counted("READ"), before + 1);
    }
}

TEST_F(AirbusRoutes, CertListStopsAtTheFirstFailedRead) {
    // The second of the five reads fails. The first one has already succeeded, yet its
    // certificates are not answered as a partial list, the remaining three reads are not made, and
    // the request is not counted.
    set_scenario(scenario_with({{kAirbus + "readEncryptionCertificates", unavailable()}}));
    const auto before = counted("READ");
    EXPECT_EQ(error_of(get(kR + "T1/cert-list")), kSandboxConnection);
    EXPECT_EQ(airbus_calls(), (std::vector<std::string>{"readAuthenticationCertificates", "readEncryptionCertificates"}));
    EXPECT_EQ(counted("READ"), before);
}

TEST_F(AirbusRoutes, SingleKindRoutesAnswerTheWholeListOfTheirCall) {
    // An error object in the reply does not fail these routes. Here it comes without certificates
    // and the answer is an empty list; in `three` it comes beside certificates and the list is
    // answered as usual.
    const json error_only = reply({{"error", {{"success", false}, {"error_code", 999}}}});
    // Three edge cases in one list: line breaks and spaces at the ends are trimmed while the space
    // inside "C 3" stays, an empty `id` is kept as an empty string, and an entry without fields
    // remains as {} so that the list keeps its length.
    const json three = reply({{"certificates",
                               {{{"certificate", "C1\n"}, {"certificate_type", " t "}, {"id", ""}},
                                json::object(),
                                {{"certificate", "C 3"}}}},
                              {"error", {{"error_code", 1}}}});
    const struct {
        const char* tail;
        const char* method;
        json answer;
        std::string data;
    } cases[] = {
        {"issuer-cert", "readIssuerCertificates", error_only, R"({"certificates":[]})"},
        {"authentication-cert", "readAuthenticationCertificates", three,
         R"({"certificates":[{"certificate":"C1","certificateType":"t","id":""},{},{"certificate":"C 3"}]})"},
        {"nonrepudiation-cert", "readSigningCertificates", three,
         R"({"certificates":[{"certificate":"C1","certificateType":"t","id":""},{},{"certificate":"C 3"}]})"},
        {"root-cert", "readRootCertificates", reply(json::object()), R"({"certificates":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // Only the method under test gets the special answer. If a route called another method,
        // the default certificate text would appear in its place.
        set_scenario(scenario_with({{kAirbus + c.method, c.answer}}));
        api().mark_journal();
        const auto before = counted("READ");
        const auto answer = get(kR + "T1/" + c.tail);
        data_of(answer);
        EXPECT_EQ(data_text(answer), c.data);
        EXPECT_EQ(airbus_calls(), (std::vector<std::string>{c.method}));
        EXPECT_EQ(counted("READ"), before + 1);
    }

    // No encryption-cert route.
    const auto encryption = get(kR + "T1/encryption-cert");
    EXPECT_EQ(encryption.status, 404);
    EXPECT_EQ(encryption.body, "");
}

// ---- algorithms ------------------------------------------------------------------------------

TEST_F(AirbusRoutes, SupportedAlgorithmsAreAnsweredAsReceived) {
    // Unlike certificate texts, these names are not trimmed and duplicates are not merged. The
    // error object beside them is ignored.
    set_scenario(scenario_with(
        {{kAirbus + "getSupportedAlgorithmReferences",
          reply({{"error", {{"success", false}, {"error_code", 7}}}, {"ref", {" RSA ", "RSA", " RSA "}}})}}));
    const auto before = counted("READ");
    const auto answer = get(kR + "T1/supported-algorithms");
    data_of(answer);
    EXPECT_EQ(data_text(answer), R"({"ref":[" RSA ","RSA"," RSA "]})");
    EXPECT_EQ(counted("READ"), before + 1);

    set_scenario(scenario_with({{kAirbus + "getSupportedAlgorithmReferences", reply({{"error", {{"error_code", 7}}}})}}));
    const auto empty = get(kR + "T1/supported-algorithms");
    data_of(empty);
    EXPECT_EQ(data_text(empty), R"({"ref":[]})");
    // The empty list was a successful answer and counts, so the counter stands at 2 above the
    // start. The failed call further down leaves it there.
    EXPECT_EQ(counted("READ"), before + 2);

    set_scenario(scenario_with({{kAirbus + "getSupportedAlgorithmReferences", unavailable()}}));
    EXPECT_EQ(error_of(get(kR + "T1/supported-algorithms")), kSandboxConnection);
    EXPECT_EQ(counted("READ"), before + 2);
}

// ---- verify-pin ------------------------------------------------------------------------------

TEST_F(AirbusRoutes, VerifyPinSendsTheDecryptedPinAndMapsTheVerdict) {
    // Each case has either `data` or `error`. A `success` field settles the matter even when an
    // error code comes with it: false with code 104 is the answer {"verified": false}, while code
    // 104 alone is the error kInvalidPin1. Without `success` the code chooses the error, and an
    // unmapped code, a missing code or an empty reply all end as kReaderError.
    const vrk::test::AnswerCase cases[] = {
        {"success false is a verdict", reply({{"success", false}, {"error", {{"error_code", 104}}}}),
         json{{"verified", false}}, {}},
        {"success true", reply({{"success", true}}), json{{"verified", true}}, {}},
        {"103", reply({{"error", {{"error_code", 103}}}}), {}, kInvalidPin2},
        {"104", reply({{"error", {{"error_code", 104}}}}), {}, kInvalidPin1},
        {"105", reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked},
        {"106", reply({{"error", {{"error_code", 106}}}}), {}, kInvalidPin},
        {"107", reply({{"error", {{"error_code", 107}}}}), {}, kReaderError},
        {"error without code", reply({{"error", {{"error_description", "x"}}}}), {}, kReaderError},
        {"nothing", reply(json::object()), {}, kReaderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with({{kAirbus + "verifyPin", c.answer}}));
        api().mark_journal();
        const auto before = counted("VERIFY_PIN");
        const auto answer = post(kR + "T1/verify-pin", {{"pin", enc("Pin#2468")}, {"osDialog", false}});
        // A negative verdict is still an answered request and counts. Only the cases that end in
        // an error leave the counter alone.
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
            EXPECT_EQ(counted("VERIFY_PIN"), before + 1);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
            EXPECT_EQ(counted("VERIFY_PIN"), before);
        }
        // The body carries the PIN through enc(), but the card call must carry it in clear. This
        // is checked for the failing cases too, since they fail only after the card was asked.
        EXPECT_EQ(requests("verifyPin"), (std::vector<json>{{{"reader_id", "T1"}, {"pin", "Pin#2468"}}}));
    }
}

TEST_F(AirbusRoutes, VerifyPinChoosesPadBodyOrRefusesWithoutDialog) {
    // On PAD the card call never has a `pin` field, whether or not the body brought one. On T1 the
    // outcome depends on `osDialog`: false refuses the request with kInvalidInput, and leaving it
    // out leads to the dialog and so to kDialogNotImplemented.
    const struct {
        const char* name;
        const char* reader;
        json body;
        std::optional<json> request;  // absent: no card call
        std::optional<ApiError> error;
    } cases[] = {
        {"PIN pad: no PIN sent", "PAD", {{"pin", enc("Pin#2468")}}, json{{"reader_id", "PAD"}}, {}},
        {"PIN pad, no dialog even without osDialog", "PAD", json::object(), json{{"reader_id", "PAD"}}, {}},
        {"plain PIN does not decrypt: no PIN", "T1", {{"pin", "Pin#2468"}, {"osDialog", false}}, {}, kInvalidInput},
        {"no PIN, osDialog false", "T1", {{"osDialog", false}}, {}, kInvalidInput},
        {"no PIN: the dialog, which this platform lacks", "T1", json::object(), {}, kDialogNotImplemented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api().mark_journal();
        const auto answer = post(kR + c.reader + "/verify-pin", c.body);
        if (c.error) {
            // A refusal must come before anything is sent, so neither a PIN check nor a call to
            // open the dialog may be in the journal.
            EXPECT_EQ(error_of(answer), *c.error);
            EXPECT_TRUE(requests("verifyPin").empty());
            EXPECT_TRUE(calls(kOpenPinDialog).empty());
        } else {
            EXPECT_EQ(data_of(answer), (json{{"verified", true}}));
            EXPECT_EQ(requests("verifyPin"), (std::vector<json>{*c.request}));
        }
    }
}

// ---- sign, sign_raw and the shared bulk PIN --------------------------------------------------

TEST_F(AirbusRoutes, BulkPinIsSharedWithTheOtherTokenModules) {
    // A LuxTrust signature keeps the PIN ...
    const json luxtrust_body = {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="}, {"pin", enc("Pin#2468")}};
    // The simulated LuxTrust reply has no `data`, and this module answers it as an empty string.
    // The Airbus raw signature below leaves the field out for the same kind of reply and answers
    // {}.
    const auto luxtrust_signed = post(kLuxTrustR + "T1/sign?bulk=true", luxtrust_body);
    EXPECT_EQ(data_of(luxtrust_signed), (json{{"data", ""}}));

    // ... and the Airbus raw signature without PIN signs with it.
    set_scenario(scenario_with({{kAirbus + "sign", reply({{"success", true}})}}));
    const auto before = counted("SIGN");
    const auto signed_raw = post(kR + "T1/sign_raw", {{"algorithm", "sha384"}, {"data", "YWJj"}, {"osDialog", false}});
    EXPECT_EQ(data_of(signed_raw), json::object());
    EXPECT_EQ(data_text(signed_raw), "{}");
    EXPECT_EQ(counted("SIGN"), before + 1);
    // The PIN in this call can only come from the cache, as the body had none. The data is not
    // what the body held: sign_raw hashes it first. The 64 base64 characters stand for 48 bytes,
    // the length of a SHA-384 digest.
    EXPECT_EQ(requests("sign"), (std::vector<json>{{{"reader_id", "T1"},
                                                     {"pin", "Pin#2468"},
                                                     {"algorithm", "sha384"},
                                                     {"data", "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"}}}));

    // The Airbus reset empties it for every module: a JCOP signature without
    // PIN and without dialog is refused before any card call.
    const auto reset = get(kA + "/reset-bulk-pin");
    EXPECT_EQ(data_of(reset), json(true));
    EXPECT_EQ(data_text(reset), "true");
    // Without this mark the raw signature above would still be in the journal, and the check that
    // no Airbus signature was sent would fail.
    api().mark_journal();
    const json pinless = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}};
    EXPECT_EQ(error_of(post(kJcopR + "T1/sign", pinless)), kInvalidInput);
    EXPECT_EQ(error_of(post(kR + "T1/sign", pinless)), kInvalidInput);
    EXPECT_TRUE(journal(kJcop + "sign").empty());
    EXPECT_TRUE(requests("sign").empty());
}

// Each case signs once with a PIN and then once without. The second request has `osDialog` false,
// so it either uses the kept PIN or is refused with kInvalidInput; there is no third way that
// could hide the state of the cache.
TEST_F(AirbusRoutes, SignKeepsOnlyAPinTheCardDidNotRefuse) {
    const json pinless = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}, {"id", "7"}};
    json with_pin = pinless;
    with_pin["pin"] = enc("Pin#2468");
    // What the card should receive for both requests. `id` is passed on, whereas `osDialog` only
    // steers the API and is not sent.
    const json sent_with_pin = {{"reader_id", "T1"}, {"pin", "Pin#2468"}, {"algorithm", "sha256"},
                                {"data", "AAAA"},    {"id", "7"}};
    // Keeping the PIN takes both `bulk=true` and a reply with `success` true. The fourth case
    // separates the two roles of a reply: with `success` false the data is still answered as a
    // signature, but the PIN is not kept.
    const struct {
        const char* name;
        const char* query;
        json answer;
        std::optional<ApiError> error;
        bool kept;  // a PIN-less signature afterwards uses the PIN
    } cases[] = {
        {"bulk true keeps", "?bulk=true", reply({{"success", true}, {"data", " s "}}), {}, true},
        {"bulk absent keeps nothing", "", reply({{"success", true}, {"data", "s"}}), {}, false},
        {"bulk false keeps nothing", "?bulk=false", reply({{"success", true}, {"data", "s"}}), {}, false},
        {"success false: a signature, PIN not kept", "?bulk=true", reply({{"success", false}, {"data", "s"}}), {},
         false},
        {"refused PIN not kept", "?bulk=true", reply({{"error", {{"error_code", 106}}}}), kInvalidPin, false},
        {"error without code", "?bulk=true", reply({{"error", json::object()}}), kReaderError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves a PIN in the cache. Without a reset before each round, the later
        // cases would find it and seem to have kept their own.
        ASSERT_EQ(data_of(get(kA + "/reset-bulk-pin")), json(true));
        set_scenario(scenario_with({{kAirbus + "sign", c.answer}}));
        api().mark_journal();
        const auto answer = post(kR + "T1/sign" + c.query, with_pin);
        if (c.error) {
            EXPECT_EQ(error_of(answer), *c.error);
        } else {
            EXPECT_EQ(data_of(answer), (json{{"data", "s"}}));
        }
        EXPECT_EQ(requests("sign"), (std::vector<json>{sent_with_pin}));

        // Back to the default answers, so that the next signature succeeds whenever a PIN is
        // available. With the error replies of some cases still in place, a kept PIN would look
        // like a failure.
        set_scenario(scenario_with(json::object()));
        api().mark_journal();
        const auto next = post(kR + "T1/sign", pinless);
        if (c.kept) {
            EXPECT_EQ(data_of(next), (json{{"data", "c2ln"}}));
            // Equal to the request that had the PIN in its body, so the cached PIN takes its place
            // unchanged.
            EXPECT_EQ(requests("sign"), (std::vector<json>{sent_with_pin}));
        } else {
            EXPECT_EQ(error_of(next), kInvalidInput);
            EXPECT_TRUE(requests("sign").empty());
        }
    }
}

TEST_F(AirbusRoutes, SignOnAPinPadSendsNoPinAndKeepsNothing) {
    const json body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin#2468")}};
    // `bulk=true` and a PIN in the body are both given, yet on the pad the PIN neither reaches the
    // card nor enters the cache. The refused signature on T1 just below proves the second part.
    EXPECT_EQ(data_of(post(kR + "PAD/sign?bulk=true", body)), (json{{"data", "c2ln"}}));
    EXPECT_EQ(requests("sign"),
              (std::vector<json>{{{"reader_id", "PAD"}, {"algorithm", "sha256"}, {"data", "AAAA"}}}));
    EXPECT_EQ(error_of(post(kR + "T1/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              kInvalidInput);
    // "YWJ" has three characters and is no complete base64 text. This request has no PIN either,
    // so the decoding error shows that the data is decoded before a PIN is looked for.
    EXPECT_EQ(error_of(post(kR + "T1/sign_raw", {{"algorithm", "sha256"}, {"data", "YWJ"}})), kDecodingError);
    // Neither a body PIN nor a cached one: the dialog, which this platform lacks.
    EXPECT_EQ(error_of(post(kR + "T1/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}})), kDialogNotImplemented);
    EXPECT_EQ(error_of(post(kR + "T1/authenticate", {{"algorithm", "a"}, {"data", "d"}})), kDialogNotImplemented);
    // The journal was not marked in between, so the one signature is the one on PAD. None of the
    // refused requests after it got as far as the card.
    EXPECT_EQ(requests("sign").size(), 1u);
    EXPECT_TRUE(requests("authenticate").empty());
}

TEST_F(AirbusRoutes, CachedPinLineShowsTheStateNeverThePin) {
    const json body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin#2468")}};
    EXPECT_EQ(data_of(post(kR + "T1/sign?bulk=true", body)), (json{{"data", "c2ln"}}));
    // Remembers how long the log is now, so that the search below looks only at what the next
    // request writes and cannot match a line of an earlier one.
    auto mark = output().size();
    EXPECT_EQ(data_of(post(kR + "T1/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}})), (json{{"data", "c2ln"}}));
    EXPECT_TRUE(logged("vrk_api::modules::mod_airbus::airbus: Cached pin: true", mark));
    mark = output().size();
    // The log says false here although the signature before it ran with a cached PIN: this request
    // brings its own PIN and `bulk=false`.
    EXPECT_EQ(data_of(post(kR + "T1/sign?bulk=false", body)), (json{{"data", "c2ln"}}));
    EXPECT_TRUE(logged("vrk_api::modules::mod_airbus::airbus: Cached pin: false", mark));

    // The answers of these two requests do not matter. They send a second PIN through the other
    // routes, on a reader without a pad and on one with it, before the whole log is searched, not
    // just the part after the mark.
    post(kR + "T1/verify-pin", {{"pin", enc("Pin#1357")}});
    post(kR + "PAD/authenticate", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin#1357")}});
    vrk::test::expect_no_secret(output(), {"Pin#2468", "Pin#1357", "Can-Xq93"});
}

TEST_F(AirbusRoutes, AFailedCountReplacesTheAnswerAfterTheCardCall) {
    data_of(get(kR + "T1/root-cert"));  // the usage-counter file exists
    api().mark_journal();
    const std::filesystem::path cert = api().folder() / "device_x509_der.pub";
    const std::string cert_text = vrk::test::read_text(cert);
    // Counting needs this file, so removing it makes each count fail while the card calls still
    // work. The text read above is the only copy and is written back below. The checks until then
    // use EXPECT, which lets the test go on after a mismatch; an ASSERT would return early and
    // leave the file missing for the tests that follow.
    std::filesystem::remove(cert);
    const ApiError count_failed{400, 113140};
    const json with_pin = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin#2468")}};
    // All five requests would succeed but for the count. The signature comes last and has
    // `bulk=true`, because the end of the test looks for its PIN in the cache.
    EXPECT_EQ(error_of(get(kR + "T1/cert-list?filter=rootCertificate")), count_failed);
    EXPECT_EQ(error_of(get(kR + "T1/supported-algorithms")), count_failed);
    EXPECT_EQ(error_of(post(kR + "T1/verify-pin", with_pin)), count_failed);
    EXPECT_EQ(error_of(post(kR + "T1/authenticate", with_pin)), count_failed);
    EXPECT_EQ(error_of(post(kR + "T1/sign?bulk=true", with_pin)), count_failed);
    // One card call for each request, in the order sent: the count is made after the call, so its
    // failure hides a result the card has already given.
    EXPECT_EQ(airbus_calls(), (std::vector<std::string>{"readRootCertificates", "getSupportedAlgorithmReferences",
                                                         "verifyPin", "authenticate", "sign"}));
    vrk::test::write_text(cert, cert_text);

    // The signature's PIN was kept before the count failed.
    api().mark_journal();
    EXPECT_EQ(data_of(post(kR + "T1/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              (json{{"data", "c2ln"}}));
    const auto signs = requests("sign");
    // Stops the test here if the signature is missing, since the next line reads the first
    // element.
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0]["pin"], "Pin#2468");
}

// ---- authenticate ----------------------------------------------------------------------------

TEST_F(AirbusRoutes, AuthenticateSendsTheRequestAndNeverTheCachedPin) {
    // As with signatures, `success` false does not turn a reply with data into an error: the data
    // is trimmed, answered and counted.
    set_scenario(scenario_with({{kAirbus + "authenticate", reply({{"success", false}, {"data", " x "}})}}));
    const auto before = counted("AUTHENTICATE");
    const auto answer =
        post(kR + "PAD/authenticate", {{"algorithm", "rsa"}, {"data", "ZGF0YQ=="}, {"pin", enc("Pin#2468")}, {"id", "9"}});
    EXPECT_EQ(data_of(answer), (json{{"data", "x"}}));
    EXPECT_EQ(counted("AUTHENTICATE"), before + 1);
    // PAD again: the PIN from the body is dropped, while `id` is passed on.
    EXPECT_EQ(requests("authenticate"),
              (std::vector<json>{{{"reader_id", "PAD"}, {"algorithm", "rsa"}, {"data", "ZGF0YQ=="}, {"id", "9"}}}));

    // With a body PIN on a reader without pad: fields 1 to 4.
    set_scenario(scenario_with(json::object()));
    api().mark_journal();
    EXPECT_EQ(data_of(post(kR + "T1/authenticate", {{"algorithm", "rsa"}, {"data", "d"}, {"pin", enc("Pin#2468")}})),
              (json{{"data", "YXV0aA=="}}));
    EXPECT_EQ(requests("authenticate"),
              (std::vector<json>{{{"reader_id", "T1"}, {"pin", "Pin#2468"}, {"algorithm", "rsa"}, {"data", "d"}}}));

    // A cached PIN is never used.
    EXPECT_EQ(data_of(post(kR + "T1/sign?bulk=true", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin#2468")}})),
              (json{{"data", "c2ln"}}));
    // The signature before this line has put a PIN into the cache. The authentication that follows
    // has no PIN and may not open a dialog, so kInvalidInput shows that the cache was not
    // consulted.
    api().mark_journal();
    EXPECT_EQ(error_of(post(kR + "T1/authenticate", {{"algorithm", "rsa"}, {"data", "d"}, {"osDialog", false}})),
              kInvalidInput);
    EXPECT_TRUE(requests("authenticate").empty());

    // Error code 105 has an error of its own. Code 42 is not mapped and an empty reply holds
    // neither data nor code, so both become kReaderError, while a failed gRPC call is a connection
    // error.
    const struct {
        json answer;
        ApiError error;
    } failures[] = {
        {reply({{"error", {{"error_code", 105}}}}), kPinBlocked},
        {reply({{"error", {{"error_code", 42}}}}), kReaderError},
        {reply(json::object()), kReaderError},
        {unavailable(), kSandboxConnection},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.answer.dump());
        set_scenario(scenario_with({{kAirbus + "authenticate", f.answer}}));
        const auto counted_before = counted("AUTHENTICATE");
        // PAD is used because it needs no PIN in the body, so each request reaches the simulated
        // card and gets the prepared failure.
        EXPECT_EQ(error_of(post(kR + "PAD/authenticate", {{"algorithm", "rsa"}, {"data", "d"}})), f.error);
        EXPECT_EQ(counted("AUTHENTICATE"), counted_before);
    }
}

}  // namespace
