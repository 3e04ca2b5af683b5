// The EMV and Crelan payment-card routes of the real vrk-api (two worker
// threads) against the card-access simulator: the exact records and what each
// card call carries, the reader and card checks, verify-pin, Crelan signing
// with the bulk-PIN cache and its lock, the usage counters and the log.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pin_dialog.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::HttpAnswer;
using vrk::test::reply;

const std::string kAtr = "3B6800000073C84013009000";
// Routes and simulator methods come in pairs, kE with kEmv and kC with kCrelan. Tests that run for
// both modules loop over the route prefix and derive service and counter name from it. The service
// strings end in a slash, so a bare method name can be appended.
const std::string kE = "/v3/modules/emv/apps/payment";
const std::string kC = "/v3/modules/crelan/apps/payment";
const std::string kEmv = "/emv.G_Emv_Service/";
const std::string kCrelan = "/crelan.G_Crelan_Service/";
const std::string kBeidSign = "/beid.G_Beid_Service/sign";


// The four readers differ in one respect each: P1 is the ordinary case, PAD takes the PIN itself,
// EMPTY holds no card, and NOATR holds a card that reports no ATR. Lookups are by "id"; the "name"
// is never used in a route here.
json readers() {
    return json::array({
        {{"id", "P1"}, {"name", "Reader 1"}, {"pinpad", false}, {"card", {{"atr", kAtr}}}},
        {{"id", "PAD"}, {"name", "PIN pad"}, {"pinpad", true}, {"card", {{"atr", kAtr}}}},
        {{"id", "EMPTY"}, {"name", "Empty"}, {"pinpad", false}},
        {{"id", "NOATR"}, {"name", "No ATR"}, {"pinpad", false}, {"card", json::object()}},
    });
}

// A reply that carries an error and no data. The read routes turn it into an empty object and
// still count the read, while verify-pin and sign turn the same code 101 into ReaderError.
const json kErrorOnly = reply({{"error", {{"error_code", 101}, {"error_description", "failed"}}}});

// Builds a complete scenario: default answers for both payment services and for the beid calls,
// then the entries of `methods`, keyed by full method path. Passing json::object() gives the
// defaults alone, which is how tests undo an earlier override.
json scenario_with(const json& methods) {
    json all = json::object();
    for (const std::string& service : {kEmv, kCrelan}) {
        all[service + "readData"] = kErrorOnly;
        all[service + "readApplicationData"] = kErrorOnly;
        all[service + "readIssuerCertificate"] = reply({{"data", "ISS"}, {"exponent", "03"}, {"remainder", "R"}});
        // The stray blank and newline here and in "card_signature" below are deliberate: the
        // expected answers hold "ICC" and "CS", so a route that stopped trimming would fail.
        all[service + "readICCCertificate"] = reply({{"data", " ICC\n"}});
        all[service + "verifyPin"] = reply({{"success", true}});
    }
    all[kCrelan + "sign"] = reply({{"success", true}, {"card_signature", " CS\n"}, {"reader_signature", "RS"}});
    all[kBeidSign] = reply({{"success", true}, {"data", "c2ln"}});
    all["/beid.G_Beid_Service/verifyPin"] = reply({{"success", true}});
    // Runs last so that a test's entry replaces the default. The whole answer is replaced, not
    // merged: an override of "sign" without "reader_signature" yields an answer without it.
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    return {{"readers", readers()}, {"methods", all}};
}

// The methods of journal lines but the reader lookups, in their order.
std::vector<std::string> card_methods(const std::vector<json>& calls) {
    auto names = vrk::test::methods_of(calls);
    // Matches on part of the name, so a reader lookup is dropped whichever service it was sent to.
    // What remains can be compared, order included, with the exact card calls a route should make.
    std::erase_if(names, [](const std::string& method) { return method.find("getReaders") != std::string::npos; });
    return names;
}

// Every test starts with an empty bulk-PIN cache. Without a PIN and with the
// dialog allowed, the Linux PIN dialog answers kDialogNotImplemented.
class PaymentRoutes : public vrk::test::PinRoutesTest {
protected:
    // Runs once for the suite, so the tests share one vrk-api with its counters, journal and log.
    // Hence they compare a counter with its value from just before, and mark the journal before
    // counting calls.
    static void SetUpTestSuite() {
        start({.scenario = scenario_with(json::object()), .args = {"--workers", "2"}});
    }
};

// ---- reads ----------------------------------------------------------------------------

TEST_F(PaymentRoutes, DataListsTheApplicationsExactly) {
    // The second application is an empty object and must come back as {}: absent fields are left
    // out, not sent as null or as defaults. The priority of -1 checks that the sign survives.
    set_scenario(scenario_with(
        {{kEmv + "readData", reply({{"data", json::array({{{"aid", " A0000000041010\n"}, {"name", "MC"}, {"priority", -1}},
                                                         json::object()})}})}}));
    api().mark_journal();
    const auto reads = count("emv", "READ");
    const auto answer = get(kE + "/readers/P1/data");
    EXPECT_EQ(data_of(answer), json::parse(data_text(answer)));  // the signature verifies
    EXPECT_EQ(data_text(answer), R"({"applications":[{"aid":"A0000000041010","name":"MC","priority":-1},{}]})");
    const auto calls = journal(kEmv + "readData");
    ASSERT_EQ(calls.size(), 1u);
    // Comparing the raw bytes rather than single fields also proves that nothing else was sent
    // with the reader id.
    EXPECT_EQ(calls[0]["request_hex"], "0a040a025031");
    EXPECT_EQ(count("emv", "READ"), reads + 1);
    EXPECT_TRUE(logged("using reader:P1 with ATR:" + kAtr));

    // An error-only reply is data: {} and counted, for either module.
    const auto crelan_reads = count("crelan", "READ");
    // Nothing is set up for Crelan in this test: both reads get the error-only default from
    // scenario_with.
    EXPECT_EQ(data_text(get(kC + "/readers/P1/data")), "{}");
    EXPECT_EQ(data_text(get(kC + "/readers/P1/application-data")), "{}");
    EXPECT_EQ(count("crelan", "READ"), crelan_reads + 2);
    EXPECT_EQ(journal(kCrelan + "readData").size(), 1u);
}

// The order of keys can only be checked on the answer's text, since comparing parsed JSON objects
// ignores it. The blanks around the PAN must be gone as well.
TEST_F(PaymentRoutes, ApplicationDataInKeyOrder) {
    for (const std::string& prefix : {kE, kC}) {
        const std::string service = prefix == kE ? kEmv : kCrelan;
        set_scenario(scenario_with({{service + "readApplicationData",
                                     reply({{"pan", " 5413 "}, {"language", "fr"}, {"country", "BE"}})}}));
        EXPECT_EQ(data_text(get(prefix + "/readers/P1/application-data")),
                  R"({"country":"BE","language":"fr","pan":"5413"})");
    }
}

// With an error-only reply the answer is still a list of one empty object, not an empty list, and
// the read is counted. The AID must reach the card call exactly as written in the path, in lower
// case here.
TEST_F(PaymentRoutes, SingleCertificatesCarryTheAidAndNameItInTheLine) {
    const struct {
        std::string prefix;
        std::string route;
        std::string method;
    } cases[] = {
        {kE, "issuer-cert", kEmv + "readIssuerCertificate"},
        {kE, "icc-cert", kEmv + "readICCCertificate"},
        {kC, "issuer-cert", kCrelan + "readIssuerCertificate"},
        {kC, "icc-cert", kCrelan + "readICCCertificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + " " + c.route);
        set_scenario(scenario_with({{c.method, kErrorOnly}}));
        api().mark_journal();
        const std::string module = c.prefix == kE ? "emv" : "crelan";
        const auto reads = count(module, "READ");
        const auto answer = get(c.prefix + "/a0000000041010/readers/P1/" + c.route);
        EXPECT_EQ(data_text(answer), R"({"certificates":[{}]})");
        // The returned value is not needed, as the text was compared above; the call is made for
        // its check of the signature.
        data_of(answer);
        EXPECT_EQ(count(module, "READ"), reads + 1);
        const auto calls = journal(c.method);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["request"]["aid"], "a0000000041010");
        EXPECT_EQ(calls[0]["request"]["reader_id"], "P1");
    }
    EXPECT_TRUE(logged("using reader:P1 with ATR:" + kAtr + " and AID:a0000000041010"));

    // Back to the default answers, to see filled certificates. The ICC reply has no exponent or
    // remainder, so its entry shows only the certificate, whereas the issuer entry shows all three
    // fields.
    set_scenario(scenario_with(json::object()));
    EXPECT_EQ(data_text(get(kE + "/A1/readers/P1/issuer-cert")),
              R"({"certificates":[{"certificate":"ISS","exponent":"03","remainder":"R"}]})");
    EXPECT_EQ(data_text(get(kC + "/A1/readers/P1/icc-cert")), R"({"certificates":[{"certificate":"ICC"}]})");
}

TEST_F(PaymentRoutes, CertListReadsWhatTheFilterNamesExactly) {
    // The issuer certificate stands first, although sorting the keys would put the upper-case
    // "ICC" before it. The order is therefore part of what is checked, and a route that sorted its
    // keys would fail.
    const std::string both =
        R"({"issuerPublicCertificate":{"certificates":[{"certificate":"ISS","exponent":"03","remainder":"R"}]},)"
        R"("ICCPublicCertificate":{"certificates":[{"certificate":"ICC"}]}})";
    // Both keys are present in each answer; one that was not asked for is {}. The third row names
    // ICC first, yet the issuer is still read first and the unknown "x" is ignored. A wrong case
    // or two names joined by a comma match nothing, so no card call is made.
    const struct {
        std::string query;
        std::vector<std::string> calls;
        std::string data;
    } cases[] = {
        {"", {"readIssuerCertificate", "readICCCertificate"}, both},
        {"?filter=ICCPublicCertificate",
         {"readICCCertificate"},
         R"({"issuerPublicCertificate":{},"ICCPublicCertificate":{"certificates":[{"certificate":"ICC"}]}})"},
        {"?filter=ICCPublicCertificate&filter=issuerPublicCertificate&filter=x",
         {"readIssuerCertificate", "readICCCertificate"},
         both},
        {"?filter=iccpubliccertificate", {}, R"({"issuerPublicCertificate":{},"ICCPublicCertificate":{}})"},
        {"?filter=issuerPublicCertificate,ICCPublicCertificate", {}, R"({"issuerPublicCertificate":{},"ICCPublicCertificate":{}})"},
    };
    for (const std::string& prefix : {kE, kC}) {
        const std::string service = prefix == kE ? kEmv : kCrelan;
        const std::string module = prefix == kE ? "emv" : "crelan";
        for (const auto& c : cases) {
            SCOPED_TRACE(prefix + c.query);
            api().mark_journal();
            const auto reads = count(module, "READ");
            const auto answer = get(prefix + "/A0/readers/P1/cert-list" + c.query);
            EXPECT_EQ(data_text(answer), c.data);
            data_of(answer);
            // One request counts as one read, however many card calls it takes: two without a
            // filter, none when the filter matches nothing.
            EXPECT_EQ(count(module, "READ"), reads + 1);
            std::vector<std::string> expected;
            for (const auto& m : c.calls) expected.push_back(service + m);
            EXPECT_EQ(card_methods(journal()), expected);
            // The journal also holds reader lookups, which are no certificate reads, so only
            // methods with "Certificate" in their name are checked for the AID.
            for (const auto& call : journal()) {
                if (call["method"].get<std::string>().find("Certificate") != std::string::npos) {
                    EXPECT_EQ(call["request"]["aid"], "A0");
                }
            }
        }
        // A failing issuer call: 503, no ICC call, nothing counted.
        set_scenario(scenario_with({{service + "readIssuerCertificate", {{"status", {{"code", "UNAVAILABLE"}}}}}}));
        api().mark_journal();
        const auto reads = count(module, "READ");
        EXPECT_EQ(error_of(get(prefix + "/A0/readers/P1/cert-list")), kSandboxConnection);
        EXPECT_EQ(card_methods(journal()), std::vector<std::string>{service + "readIssuerCertificate"});
        EXPECT_EQ(count(module, "READ"), reads);
        // Removes the failing issuer answer, which would otherwise still be set when the loop goes
        // on or ends.
        set_scenario(scenario_with(json::object()));
    }
    // The list's line names no AID.
    EXPECT_TRUE(logged("using reader:P1 with ATR:" + kAtr + "\n"));
}

// ---- readers and cards ------------------------------------------------------------------

TEST_F(PaymentRoutes, UnknownEmptyAndAtrLessReaders) {
    // Both bodies are complete, with an encrypted PIN and base64 data, so that a refusal comes
    // from the reader or card check and not from faulty input.
    const json verify = {{"pin", enc("Pin-Vx3q")}};
    const json sign = {{"algorithm", "sha256"}, {"data", "YWJj"}, {"pin", enc("Pin-Vx3q")}};
    struct Row {
        std::string method;
        std::string path;  // after the prefix; READER stands for the reader id
        json body;
    };
    const std::vector<Row> emv_rows = {
        {"GET", "/readers/READER/data", {}},
        {"GET", "/readers/READER/application-data", {}},
        {"GET", "/A0/readers/READER/issuer-cert", {}},
        {"GET", "/A0/readers/READER/icc-cert", {}},
        {"GET", "/A0/readers/READER/cert-list", {}},
        {"POST", "/readers/READER/verify-pin", verify},
    };
    // Crelan has the same routes as EMV plus the two signing routes, so its rows start as a copy.
    std::vector<Row> crelan_rows = emv_rows;
    crelan_rows.push_back({"POST", "/readers/READER/sign", sign});
    crelan_rows.push_back({"POST", "/readers/READER/sign_raw", sign});

    // Replaces the first "READER", six characters long, with the given id. Each row's path must
    // contain that word: otherwise find returns npos and replace throws std::out_of_range. The
    // body is ignored for GET.
    auto call = [](const std::string& prefix, const Row& row, const std::string& reader) {
        std::string path = row.path;
        path.replace(path.find("READER"), 6, reader);
        return row.method == "GET" ? get(prefix + path) : post(prefix + path, row.body);
    };
    for (const std::string& prefix : {kE, kC}) {
        const auto& rows = prefix == kE ? emv_rows : crelan_rows;
        for (const auto& row : rows) {
            SCOPED_TRACE(prefix + row.path);
            api().mark_journal();
            // A known reader without a card is answered just like an unknown one. Only a card that
            // is present but has no ATR leads to CardNotPresent.
            EXPECT_EQ(error_of(call(prefix, row, "EMPTY")), kReaderError);
            EXPECT_EQ(error_of(call(prefix, row, "nope")), kReaderError);
            EXPECT_EQ(error_of(call(prefix, row, "p1")), kReaderError);  // exact ids only
            const bool emv_verify = prefix == kE && row.path.find("verify-pin") != std::string::npos;
            if (emv_verify) {
                // EMV verify-pin goes on with a card without ATR, silently.
                EXPECT_EQ(data_of(call(prefix, row, "NOATR")), (json{{"verified", true}}));
                // The journal was marked before the three refused requests, so a single verifyPin
                // here also proves that none of them reached a card.
                EXPECT_EQ(card_methods(journal()), std::vector<std::string>{kEmv + "verifyPin"});
            } else {
                EXPECT_EQ(error_of(call(prefix, row, "NOATR")), kCardNotPresent);
                EXPECT_TRUE(card_methods(journal()).empty());
            }
        }
    }
    // The line that names the reader is written only once a reader and an ATR are known. EMV
    // verify-pin on NOATR succeeds above and must not write one either.
    EXPECT_EQ(output().find("using reader:NOATR"), std::string::npos);
    EXPECT_EQ(output().find("using reader:EMPTY"), std::string::npos);
}

// ---- verify-pin ------------------------------------------------------------------------

TEST_F(PaymentRoutes, VerifyPinSendsTheDecryptedPinAndJudgesSuccessFirst) {
    // Each row sets either the data or the error expected. A "success" field decides whenever it
    // is present: code 103 alone means InvalidPin2, but next to success false it gives verified
    // false. Without "success" the error code decides, and with neither the answer is ReaderError.
    const vrk::test::AnswerCase cases[] = {
        {"accepted", reply({{"success", true}}), json{{"verified", true}}, {}},
        {"success false wins over the code", reply({{"success", false}, {"error", {{"error_code", 103}}}}),
         json{{"verified", false}}, {}},
        {"two retries", reply({{"error", {{"error_code", 103}}}}), {}, kInvalidPin2},
        {"blocked", reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked},
        {"another code", reply({{"error", {{"error_code", 101}}}}), {}, kReaderError},
        {"no error", reply(json::object()), {}, kReaderError},
    };
    const std::string pin = enc("Pin-Vx3q");
    for (const std::string& prefix : {kE, kC}) {
        const std::string service = prefix == kE ? kEmv : kCrelan;
        const std::string module = prefix == kE ? "emv" : "crelan";
        for (const auto& c : cases) {
            SCOPED_TRACE(prefix + " " + c.name);
            set_scenario(scenario_with({{service + "verifyPin", c.answer}}));
            api().mark_journal();
            const auto verified = count(module, "VERIFY_PIN");
            const auto answer = post(prefix + "/readers/P1/verify-pin", {{"pin", pin}});
            if (c.data) {
                EXPECT_EQ(data_of(answer), *c.data);
                // A refused PIN that comes back as verified false is still a completed
                // verification and is counted; answers that end in an error are not.
                EXPECT_EQ(count(module, "VERIFY_PIN"), verified + 1);
            } else {
                EXPECT_EQ(error_of(answer), *c.error);
                EXPECT_EQ(count(module, "VERIFY_PIN"), verified);
            }
            const auto calls = journal(service + "verifyPin");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["request"]["reader_id"], "P1");
            EXPECT_EQ(calls[0]["request"]["pin"], "Pin-Vx3q");
        }
    }
}

TEST_F(PaymentRoutes, VerifyPinOnAPinPadOrWithoutPinSource) {
    for (const std::string& prefix : {kE, kC}) {
        SCOPED_TRACE(prefix);
        const std::string service = prefix == kE ? kEmv : kCrelan;
        api().mark_journal();
        // A PIN pad: field 1 only, whatever the body holds.
        EXPECT_EQ(data_of(post(prefix + "/readers/PAD/verify-pin", {{"pin", enc("Pin-Vx3q")}, {"osDialog", false}})),
                  (json{{"verified", true}}));
        auto calls = journal(service + "verifyPin");
        ASSERT_EQ(calls.size(), 1u);
        // The body did hold a PIN, so the exact bytes prove that it was not passed on to a reader
        // with its own pad.
        EXPECT_EQ(calls[0]["request_hex"], "0a050a03504144");

        // No PIN and no dialog: InvalidInput, no card call; a PIN that does not
        // decrypt counts as none.
        api().mark_journal();
        EXPECT_EQ(error_of(post(prefix + "/readers/P1/verify-pin", {{"osDialog", false}})), kInvalidInput);
        EXPECT_EQ(error_of(post(prefix + "/readers/P1/verify-pin", {{"pin", "bm9wZQ=="}, {"osDialog", false}})),
                  kInvalidInput);
        // Without "osDialog" the dialog is asked for (on Linux it answers DialogNotImplemented).
        EXPECT_EQ(error_of(post(prefix + "/readers/P1/verify-pin", json::object())), kDialogNotImplemented);
        EXPECT_EQ(error_of(post(prefix + "/readers/P1/verify-pin", {{"pin", "bm9wZQ=="}, {"timeout", 1000}})),
                  kDialogNotImplemented);
        // Covers the four requests since the journal was marked: neither the refused ones nor
        // those that asked for the dialog reached the card.
        EXPECT_TRUE(journal(service + "verifyPin").empty());
    }
}

// ---- Crelan signing ---------------------------------------------------------------------

TEST_F(PaymentRoutes, CrelanSignSendsReaderTxIdLanguageAndDataOnly) {
    const auto signs = count("crelan", "SIGN");
    // "algorithm", "id" and "pin" are in the body but must be missing from the request bytes
    // compared below. The algorithm "x" is accepted, as this route does not use it.
    const json body = {{"algorithm", "x"}, {"data", "d"},        {"txId", "t1"},
                       {"language", "fr"}, {"id", "9"},          {"pin", enc("Pin-Tr8k")}};
    const auto answer = post(kC + "/readers/P1/sign?bulk=true", body);
    EXPECT_EQ(data_text(answer), R"({"cardSignature":"CS","readerSignature":"RS"})");
    data_of(answer);
    auto calls = journal(kCrelan + "sign");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request_hex"], "0a040a025031"
                                       "12040a027431"
                                       "1a040a026672"
                                       "22030a0164");
    EXPECT_EQ(count("crelan", "SIGN"), signs + 1);

    // The kept PIN serves the next Crelan signature ...
    api().mark_journal();
    // With the dialog switched off, a signature can succeed only through the kept PIN; an empty
    // cache shows as InvalidInput.
    const json without_pin = {{"algorithm", "x"}, {"data", "d"}, {"osDialog", false}};
    EXPECT_EQ(data_text(post(kC + "/readers/P1/sign", without_pin)), R"({"cardSignature":"CS","readerSignature":"RS"})");
    EXPECT_EQ(journal(kCrelan + "sign").size(), 1u);
    // ... but no card checked it: to another module's signing the cache is empty.
    api().mark_journal();
    EXPECT_EQ(error_of(post("/v3/modules/beid/apps/token/readers/P1/sign",
                            {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              kInvalidInput);
    EXPECT_TRUE(journal(kBeidSign).empty());
    // It stays Crelan's until emptied.
    EXPECT_EQ(post(kC + "/readers/P1/sign", without_pin).status, 200);
    api().mark_journal();
    // bulk=false empties the cache before a PIN is looked for, so this very request already fails.
    // The next one, without the parameter, shows that the cache stays empty.
    EXPECT_EQ(error_of(post(kC + "/readers/P1/sign?bulk=false", without_pin)), kInvalidInput);
    EXPECT_EQ(error_of(post(kC + "/readers/P1/sign", without_pin)), kInvalidInput);
    EXPECT_EQ(error_of(post(kC + "/readers/P1/sign", {{"algorithm", "x"}, {"data", "d"}})), kDialogNotImplemented);
    EXPECT_EQ(journal(kCrelan + "sign").size(), 0u);

    EXPECT_TRUE(logged("Cached pin: true"));
    EXPECT_TRUE(logged("Cached pin: false"));
}

// Unlike verify-pin, signing does not report "success" itself: with success false the answer holds
// whatever signatures came back, here only the trimmed reader signature. With no "success" field
// the error code decides, and a failed call gives the connection error.
TEST_F(PaymentRoutes, CrelanSignAnswersAndPinAnswers) {
    const struct {
        const char* name;
        json answer;
        std::optional<std::string> data;
        std::optional<ApiError> error;
    } cases[] = {
        {"success false is a result", reply({{"success", false}, {"reader_signature", " R "}}),
         R"({"readerSignature":"R"})", {}},
        {"success without texts", reply({{"success", true}}), "{}", {}},
        {"two retries", reply({{"error", {{"error_code", 103}}}}), {}, kInvalidPin2},
        {"another code", reply({{"error", {{"error_code", 111}}}}), {}, kReaderError},
        {"no error", reply(json::object()), {}, kReaderError},
        {"call fails", {{"status", {{"code", "UNAVAILABLE"}}}}, {}, kSandboxConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with({{kCrelan + "sign", c.answer}}));
        const auto answer = post(kC + "/readers/P1/sign", {{"algorithm", "x"}, {"data", "d"}, {"pin", enc("Pin-Tr8k")}});
        if (c.data) {
            EXPECT_EQ(data_text(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
    }
}

// The card receives the base64 of the digest, not the data: 44 characters for the 32 bytes of
// SHA-256, 64 for the 48 bytes of SHA3-384. The first two rows expect the same digest because the
// case of the algorithm's name does not matter.
TEST_F(PaymentRoutes, CrelanSignRawSignsTheDigest) {
    const struct {
        const char* algorithm;
        const char* digest;
    } cases[] = {
        {"sha256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {"SHA256", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
        {"sha3_384", "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        api().mark_journal();
        EXPECT_EQ(post(kC + "/readers/P1/sign_raw", {{"algorithm", c.algorithm}, {"data", "YWJj"}, {"pin", enc("Pin-Tr8k")}})
                      .status,
                  200);
        const auto calls = journal(kCrelan + "sign");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["request"]["data"], c.digest);
    }

    // Data that is not base64: DecodingError before the lock, the cache kept.
    ASSERT_EQ(post(kC + "/readers/P1/sign?bulk=true", {{"algorithm", "x"}, {"data", "d"}, {"pin", enc("Pin-Tr8k")}}).status,
              200);
    api().mark_journal();
    // Three characters are no complete base64 group. Had bulk=false been acted on before decoding,
    // the kept PIN would be gone and the last signature of this test would fail.
    EXPECT_EQ(error_of(post(kC + "/readers/P1/sign_raw?bulk=false", {{"algorithm", "sha256"}, {"data", "YWJ"}})),
              kDecodingError);
    // Asks for the whole journal, so not even a reader lookup may have been made.
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(post(kC + "/readers/P1/sign", {{"algorithm", "x"}, {"data", "d"}, {"osDialog", false}}).status, 200);
}

TEST_F(PaymentRoutes, AHeldCrelanSignatureHoldsOnlySignatures) {
    set_scenario(scenario_with({{kCrelan + "sign", {{"hold", "sign"}, {"reply", {{"success", true}, {"card_signature", "CS"}}}}}}));
    api().mark_journal();
    const json body = {{"algorithm", "x"}, {"data", "d"}, {"pin", enc("Pin-Wd5m")}};
    // Sent from a thread of its own because the answer comes only after the release below. A
    // future from std::async waits in its destructor, so leaving the test early blocks until the
    // request ends.
    auto first = std::async(std::launch::async, [&] { return post(kC + "/readers/P1/sign", body); });
    auto held = [] { return !journal(kCrelan + "sign").empty(); };
    // Waits at most 3000 times 10 ms, about 30 seconds, for the signature to reach the simulator.
    // Only then is it certain that the second request meets a signature already under way.
    for (int i = 0; i < 3000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held());

    auto second = std::async(std::launch::async, [&] { return post(kC + "/readers/P1/sign", body); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Verification and reads do not wait for a signature.
    EXPECT_EQ(data_of(post(kE + "/readers/P1/verify-pin", {{"pin", enc("Pin-Wd5m")}})), (json{{"verified", true}}));
    EXPECT_EQ(data_of(post(kC + "/readers/P1/verify-pin", {{"pin", enc("Pin-Wd5m")}})), (json{{"verified", true}}));
    EXPECT_EQ(get(kC + "/readers/P1/data").status, 200);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // One sign call in the journal shows that the second signature waits inside vrk-api and has
    // not been sent to the simulator.
    EXPECT_EQ(journal(kCrelan + "sign").size(), 1u);

    // Must come before the signal: the second signature is sent once the first ends, and under the
    // old scenario it would be held too. It also tells the two apart, as the held reply has only
    // the card signature and the default has both.
    set_scenario(scenario_with(json::object()));
    const auto pid = sim_record()["pid"].get<int>();
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_EQ(data_text(first.get()), R"({"cardSignature":"CS"})");
    EXPECT_EQ(data_text(second.get()), R"({"cardSignature":"CS","readerSignature":"RS"})");
}

// ---- the log -------------------------------------------------------------------------------

TEST_F(PaymentRoutes, NoPinInTheLog) {
    // Three different PINs take three paths, one of them into the bulk-PIN cache. The log is read
    // only after all three requests are answered.
    post(kC + "/readers/P1/sign?bulk=true", {{"algorithm", "x"}, {"data", "d"}, {"pin", enc("Pin-Tr8k")}});
    post(kE + "/readers/P1/verify-pin", {{"pin", enc("Pin-Vx3q")}});
    post(kC + "/readers/P1/verify-pin", {{"pin", enc("Pin-Wd5m")}});
    const std::string log = output();
    vrk::test::expect_no_secret(log, {"Pin-Vx3q", "Pin-Tr8k", "Pin-Wd5m"});
}

}  // namespace
