// The JCOP token routes of the real vrk-api against the card-access simulator:
// the certificate reads and their filter, the routes without a card operation
// and their log lines, PIN verification, signing (fields, digest, the bulk-PIN
// lock), authentication.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "token_routes_support.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::methods_of;
using namespace vrk::test::tokens;
using vrk::test::reply;

// The scenario's card carries this ATR and the "using reader" log line quotes it, so the log check
// at the end of CertificateListAndItsFilter builds on the same constant.
const std::string kAtr = "3B8A80014A434F5033315F5641";
const std::string kJ = "/v3/modules/jcop3/apps/token";
const std::string kJR = kJ + "/readers/";
const std::string kJcop = "/jcop.G_Jcop_Service/";


// Hands scenario_of a default answer for each card call, with `methods` for the calls a test wants
// answered differently. The defaults hold edge cases the tests rely on: " AUTH\n" has to come out
// as "AUTH", "ENC" is still delivered although error 105 stands beside it, error 101 for the
// algorithms becomes an empty list, and the `sign` reply has no data.
json scenario_with(const json& methods) {
    json all = {
        {kJcop + "readAuthenticationCertificate",
         reply({{"certificate", " AUTH\n"}, {"certificate_type", "X509"}, {"id", "01"}})},
        {kJcop + "readEncryptionCertificate", reply({{"error", {{"error_code", 105}}}, {"certificate", "ENC"}})},
        {kJcop + "readSigningCertificate", reply({{"certificate", "SIG"}})},
        {kJcop + "getSupportedAlgorithmReferences", reply({{"error", {{"error_code", 101}}}})},
        {kJcop + "verifyGlobalPin", reply({{"success", true}})},
        {kJcop + "sign", reply({{"success", true}})},
        {kJcop + "authenticate", reply({{"success", true}, {"data", "YXV0aA=="}})},
    };
    return scenario_of(kAtr, all, methods);
}

struct JcopModule {
    static constexpr const char* kName = "jcop3";
    // Spells out the path that the lock test builds as kJ + "/reset-bulk-pin"; the two have to
    // stay equal.
    static constexpr const char* kReset = "/v3/modules/jcop3/apps/token/reset-bulk-pin";
    static constexpr const char* kLog = "vrk_api_main=info,vrk_api=info";
    static json scenario(const json& overrides) { return scenario_with(overrides); }
};

class JcopRoutes : public TokenRoutes<JcopModule> {};

// ---- reads -------------------------------------------------------------------------------

TEST_F(JcopRoutes, CertificateListAndItsFilter) {
    // The same record is expected inside the filtered list and from the single encryption-cert
    // route, so both tables share it.
    const std::string enc_record = R"({"certificates":[{"certificate":"ENC"}]})";
    // The filter is a repeated query parameter, matched by exact name: "EncryptionCertificate"
    // with a capital E selects nothing, and neither does a comma-joined pair, which counts as one
    // unknown name. The reply lists authentication, non-repudiation, encryption, while the card
    // calls run authentication, encryption, signing, whatever order the query uses.
    const struct {
        const char* query;
        std::string data;
        std::vector<std::string> calls;
    } cases[] = {
        {"",
         R"({"authenticationCertificate":{"certificates":[{"certificate":"AUTH","certificateType":"X509","id":"01"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"SIG"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"ENC"}]}})",
         {kJcop + "readAuthenticationCertificate", kJcop + "readEncryptionCertificate",
          kJcop + "readSigningCertificate"}},
        {"?filter=EncryptionCertificate", "{}", {}},
        {"?filter=nonRepudiationCertificate&filter=encryptionCertificate",
         R"({"nonRepudiationCertificate":{"certificates":[{"certificate":"SIG"}]},"encryptionCertificate":)" +
             enc_record + "}",
         {kJcop + "readEncryptionCertificate", kJcop + "readSigningCertificate"}},
        {"?filter=encryptionCertificate,authenticationCertificate", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Marking the journal for each row keeps the calls of earlier rows out of the exact
        // comparison below.
        api().mark_journal();
        const auto before = counted("READ");
        const auto answer = get(kJR + "T1/cert-list" + c.query);
        EXPECT_FALSE(data_of(answer).is_null());  // the signature verifies
        EXPECT_EQ(data_text(answer), c.data);
        // One list request counts as one READ, whether it reads three certificates or, as with an
        // unmatched filter, none.
        EXPECT_EQ(counted("READ"), before + 1);
        // The readers are looked up first for every row, even where the filter leaves no
        // certificate to read.
        std::vector<std::string> expected{kGetReaders};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(methods_of(journal()), expected);
    }

    // Each single route answers with the bare record that the list nests under its key. For the
    // algorithms, the card's error 101 is no failure of the route: it answers with an empty `ref`.
    const struct {
        const char* tail;
        std::string data;
    } singles[] = {
        {"authentication-cert", R"({"certificates":[{"certificate":"AUTH","certificateType":"X509","id":"01"}]})"},
        {"encryption-cert", enc_record},
        {"nonrepudiation-cert", R"({"certificates":[{"certificate":"SIG"}]})"},
        {"supported-algorithms", R"({"ref":[]})"},
    };
    for (const auto& c : singles) {
        SCOPED_TRACE(c.tail);
        const auto answer = get(kJR + "T1/" + c.tail);
        EXPECT_FALSE(data_of(answer).is_null());
        EXPECT_EQ(data_text(answer), c.data);
    }
    EXPECT_TRUE(logged("using reader:T1 with ATR:" + kAtr));
}

// ---- routes without a card operation (the shared ones: token_rows_test.cpp) ---------------

TEST_F(JcopRoutes, NoIssuerCertRoute) {
    // The path is refused before any card work: the body is empty and not even the readers are
    // looked up.
    const auto issuer = get(kJR + "T1/issuer-cert");
    EXPECT_EQ(issuer.status, 404);
    EXPECT_TRUE(issuer.body.empty());
    EXPECT_TRUE(journal().empty());
}

// ---- verify-pin and authenticate -------------------------------------------------------------

TEST_F(JcopRoutes, VerifyPinTakesTheCardsVerdict) {
    // A row sets either `data` or `error`. The loop dereferences `error` whenever `data` is empty,
    // so a new row must fill one of them.
    const struct {
        const char* name;
        std::string reader;
        json answer;
        std::optional<json> data;
        std::optional<ApiError> error;
        json request;
    } cases[] = {
        {"105", "T1", reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked,
         {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}}},
        {"103", "T1", reply({{"error", {{"error_code", 103}}}}), {}, kInvalidPin2,
         {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}}},
        {"102 is no PIN answer here", "T1", reply({{"error", {{"error_code", 102}}}}), {}, kReaderError,
         {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}}},
        {"success wins over the error part", "T1", reply({{"success", true}, {"error", {{"error_code", 106}}}}),
         json{{"verified", true}}, {}, {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}}},
        {"PIN pad: field 1 only", "PAD", reply({{"success", false}}), json{{"verified", false}}, {},
         {{"reader_id", "PAD"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario is replaced before the journal is marked, so each row sees its own card
        // answer and just its own call.
        set_scenario(scenario_with({{kJcop + "verifyGlobalPin", c.answer}}));
        api().mark_journal();
        // The encrypted PIN goes out for each row, but the recorded request for "PAD" holds only
        // the reader id: with a PIN pad the PIN from the body is not passed on to the card call.
        const auto answer = post(kJR + c.reader + "/verify-pin", {{"pin", enc("Pin-Jc42")}});
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
        const auto calls = journal(kJcop + "verifyGlobalPin");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["request"], c.request);
    }
}

TEST_F(JcopRoutes, AuthenticateSendsTheIdOnlyWhenGiven) {
    // A missing `id` leaves the field out of the card request, while empty `algorithm` and `data`
    // strings are still sent as empty strings.
    const struct {
        json body;
        json request;
    } cases[] = {
        {{{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin-Jc42")}, {"id", "7"}},
         {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}, {"algorithm", "a"}, {"data", "d"}, {"id", "7"}}},
        {{{"algorithm", ""}, {"data", ""}, {"pin", enc("Pin-Jc42")}},
         {{"reader_id", "T1"}, {"pin", "Pin-Jc42"}, {"algorithm", ""}, {"data", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        api().mark_journal();
        // The parentheses around the json value keep the preprocessor from splitting the macro's
        // arguments at the comma inside the braces.
        EXPECT_EQ(data_of(post(kJR + "T1/authenticate", c.body)), (json{{"data", "YXV0aA=="}}));
        const auto calls = journal(kJcop + "authenticate");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["request"], c.request);
    }
    // The route's line must be in the output first; otherwise finding no PIN there would say
    // nothing about this route.
    ASSERT_TRUE(logged("post_authenticate"));
    vrk::test::expect_no_secret(output(), {"Pin-Jc42"});
}

// ---- signing --------------------------------------------------------------------------------

TEST_F(JcopRoutes, SignRawSendsTheDigestAndAReplyWithoutDataHasNoKey) {
    // "YWJj" is base64 for "abc". The card has to receive the base64 of its SHA-384 digest, 48
    // bytes and so 64 characters, not the data itself. The default `sign` reply reports success
    // without data, which gives "{}" and not an empty `data` key.
    const auto answer = post(kJR + "T1/sign_raw", {{"algorithm", "sha384"}, {"data", "YWJj"}, {"pin", enc("1234")}});
    EXPECT_EQ(data_text(answer), "{}");
    const auto calls = journal(kJcop + "sign");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["algorithm"], "sha384");
    EXPECT_EQ(calls[0]["request"]["data"], "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn");
    EXPECT_FALSE(calls[0]["request"].contains("id"));
}

TEST_F(JcopRoutes, AHeldSignatureHoldsTheLockButNotDecodingNorVerification) {
    set_scenario(scenario_with({{kJcop + "sign", {{"hold", "sign"}, {"reply", {{"success", true}, {"data", "c2ln"}}}}}}));
    // The asynchronous requests capture this by reference. It is declared before their futures, so
    // it outlives them: futures from std::async wait for their task when destroyed.
    const json body = {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("1234")}};
    auto first = std::async(std::launch::async, [&] { return post(kJR + "T1/sign", body); });
    // The second signature may start only once the first has reached the simulator; without this
    // wait either of them could be the one that holds the lock.
    ASSERT_TRUE(vrk::test::wait_until([] { return !journal(kJcop + "sign").empty(); }, std::chrono::seconds(10)));

    auto second = std::async(std::launch::async, [&] { return post(kJR + "T1/sign", body); });
    auto reset = std::async(std::launch::async, [] { return get(kJ + "/reset-bulk-pin"); });
    // "YWJ" is not complete base64, and the decoding error comes back while the first signature is
    // still held, so decoding happens before the lock is taken. PIN verification on the next line
    // does not wait for the lock either.
    EXPECT_EQ(error_of(post(kJR + "T1/sign_raw", {{"algorithm", "sha384"}, {"data", "YWJ"}})), kDecodingError);
    EXPECT_EQ(data_of(post(kJR + "T1/verify-pin", {{"pin", enc("1234")}})), (json{{"verified", true}}));
    // Both requests must still be pending. After the 300 ms spent on the second signature the
    // reset has had that time too, so it is only polled with 0 ms.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The second signature waits inside the API: the simulator has seen only the first call.
    EXPECT_EQ(journal(kJcop + "sign").size(), 1u);

    // SIGUSR2 releases the held call; the second signature and the reset follow.
    set_scenario(scenario_with({{kJcop + "sign", reply({{"success", true}, {"data", "c2ln"}})}}));
    // The scenario without the hold is in place before the signal goes out, so the second
    // signature, which reaches the simulator only after the release, is answered at once.
    const auto pid = sim_record()["pid"].get<int>();
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_EQ(data_of(first.get()), (json{{"data", "c2ln"}}));
    EXPECT_EQ(data_of(second.get()), (json{{"data", "c2ln"}}));
    EXPECT_EQ(data_of(reset.get()), json(true));
}

}  // namespace
