// The Belgian eID PIN, signing and authentication routes of the real vrk-api
// (one worker thread) against the card-access simulator: what each card call
// carries, the answers, the bulk-PIN cache across requests, the bulk-PIN lock,
// and the log (never a PIN).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/pin_dialog.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::HttpAnswer;
using vrk::test::kOpenPinDialog;
using vrk::test::reply;

// The two ATR strings decide which card service the API calls: a reader holding kAtr18 is served
// by the kV18 service and one holding kAtr17 by kV17. The tests see the choice only in the
// journal, by the path of the call.
const std::string kAtr17 = "3B9894400AA503010101AD1310";
const std::string kAtr18 = "3B7F96000080318065B085040120120FFF829000";
// Ends with a slash, so a test appends the reader id and the route, as in kR + "R8/sign".
const std::string kR = "/v3/modules/beid/apps/token/readers/";
// The prefixes of the card methods. The same strings key the scenario's answers and select calls
// in the journal, so a method name appended to them must match the simulator's path exactly.
const std::string kV17 = "/beid.G_Beid_Service/";
const std::string kV18 = "/beidv18.G_BeidV18_Service/";
const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";


// R8 and P8 hold the same card and differ in the PIN pad, so a difference between their answers
// comes from the pad alone. R7 holds the other generation, without a pad.
json readers() {
    return json::array({
        {{"id", "R8"}, {"name", "Reader 8"}, {"pinpad", false}, {"card", {{"atr", kAtr18}}}},
        {{"id", "P8"}, {"name", "PIN pad 8"}, {"pinpad", true}, {"card", {{"atr", kAtr18}}}},
        {{"id", "R7"}, {"name", "Reader 7"}, {"pinpad", false}, {"card", {{"atr", kAtr17}}}},
    });
}

// Builds a complete scenario from the few answers a test wants to change. Each set_scenario call
// passes the whole result, so a test that overrides nothing gets back to the plain successful
// answers.
json scenario_with(const json& methods) {
    json all = json::object();
    for (const std::string& service : {kV17, kV18}) {
        all[service + "verifyPin"] = reply({{"success", true}});
        all[service + "sign"] = reply({{"success", true}, {"data", "c2ln"}});
        all[service + "authenticate"] = reply({{"success", true}, {"data", "YXV0aA=="}});
    }
    // Runs after the defaults so that the test's entry wins. An override replaces the whole answer
    // for its path and is not merged: a reply holding only an error has no success field left.
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    return {{"readers", readers()}, {"methods", all}};
}

// Every test starts with an empty bulk-PIN cache.
class BeidPinRoutes : public vrk::test::PinRoutesTest {
protected:
    // GoogleTest calls this once, before the first test of the suite, so changed scenarios and
    // cached PINs must be dealt with between tests and not by a new start.
    static void SetUpTestSuite() {
        // With a single worker a request that blocked its thread while waiting would stop all
        // others; the lock test at the end depends on this setting.
        start({.scenario = scenario_with(json::object()),
               .args = {"--workers", "1"},
               .log = "vrk_api_main=info,vrk_api=debug"});
    }
};

// ---- verify-pin ----------------------------------------------------------------------

TEST_F(BeidPinRoutes, VerifyPinCarriesThePlainPinAndAnswersTheCardsVerdict) {
    // Code 105 appears twice on purpose: next to success false the verdict is a normal answer,
    // verified false, while a reply with the error alone becomes kPinBlocked. The success field
    // therefore decides before the error code does.
    const struct {
        const char* name;
        json answer;  // the card's verifyPin answer
        // Each case fills exactly one of data and error. The loop tests data first and otherwise
        // dereferences error, so a row with neither would read an empty optional.
        std::optional<json> data;
        std::optional<ApiError> error;
    } cases[] = {
        {"accepted", reply({{"success", true}}), json{{"verified", true}}, {}},
        {"refused with success false", reply({{"success", false}, {"error", {{"error_code", 105}}}}),
         json{{"verified", false}}, {}},
        {"blocked", reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked},
        {"one retry left", reply({{"error", {{"error_code", 104}}}}), {}, kInvalidPin1},
        {"other code", reply({{"error", {{"error_code", 101}}}}), {}, kReaderError},
        {"error without code", reply({{"error", json::object()}}), {}, kReaderError},
    };
    const std::string pin = enc("1234");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with({{kV18 + "verifyPin", c.answer}}));
        // calls() reports what came in after the last mark. Without it the calls of earlier cases
        // would be counted and the size check below would fail from the second case on.
        api().mark_journal();
        const auto answer = post(kR + "R8/verify-pin", {{"pin", pin}, {"osDialog", false}});
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
        const auto verify = calls(kV18 + "verifyPin");
        // One call in the refused and blocked cases too, so a failed verification is not repeated
        // on the card. It is an ASSERT because the next line indexes the list.
        ASSERT_EQ(verify.size(), 1u);
        // Comparing the raw request makes any additional field fail as well. It is the same for
        // all cases, since only the card's answer varies.
        EXPECT_EQ(verify[0]["request_hex"], "0a040a02523812060a0431323334");
    }
}

TEST_F(BeidPinRoutes, VerifyPinRoadsWithoutABodyPin) {
    // The rows pair up to show the order of the checks. Time-out 5 alone gives kInvalidInput on
    // R8, but on an unknown reader the answer is kReaderError, so the lookup comes first. Without
    // a PIN, osDialog false turns the dialog's answer into kInvalidInput.
    const struct {
        const char* name;
        std::string reader;
        json body;
        std::optional<ApiError> error;  // none: {"verified":true}
        const char* request_hex;        // the verifyPin call, or "" for none
    } cases[] = {
        {"PIN pad takes no PIN", "P8", {{"pin", enc("1234")}, {"osDialog", false}}, {}, "0a040a025038"},
        {"no PIN, no dialog here", "R8", json::object(), kDialogNotImplemented, ""},
        {"no PIN, osDialog false", "R8", {{"osDialog", false}}, kInvalidInput, ""},
        {"PIN that does not decrypt counts as absent", "R8", {{"pin", "bm90IGEgcGlu"}, {"osDialog", false}},
         kInvalidInput, ""},
        {"unknown reader before the rules", "nope", {{"timeout", 5}}, kReaderError, ""},
        {"time-out out of range", "R8", {{"pin", enc("1234")}, {"timeout", 5}}, kInvalidInput, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marked for each row, as the PIN pad row does reach the card and its call must not show
        // up in the rows that expect none.
        api().mark_journal();
        const auto answer = post(kR + c.reader + "/verify-pin", c.body);
        if (c.error) {
            EXPECT_EQ(error_of(answer), *c.error);
        } else {
            EXPECT_EQ(data_of(answer), (json{{"verified", true}}));
        }
        const auto verify = calls(kV18 + "verifyPin");
        if (std::string(c.request_hex).empty()) {
            EXPECT_TRUE(verify.empty());
        } else {
            ASSERT_EQ(verify.size(), 1u);
            EXPECT_EQ(verify[0]["request_hex"], c.request_hex);
        }
        // Holds for the row that answers kDialogNotImplemented too: that answer is given without
        // asking the simulator for a dialog.
        EXPECT_TRUE(calls(kOpenPinDialog).empty());
    }
}

// ---- sign and the bulk PIN ------------------------------------------------------------

TEST_F(BeidPinRoutes, BulkPinServesTheNextSignatureUntilReset) {
    // The card's text has a space in front and a line break behind; the routes are expected to
    // answer it trimmed, as "c2ln".
    set_scenario(scenario_with({{kV18 + "sign", reply({{"success", true}, {"data", " c2ln\n"}})}}));
    const auto first = post(kR + "R8/sign?bulk=true", {{"algorithm", "sha256"},
                                                        {"data", "AAAA"},
                                                        {"pin", enc("1234")},
                                                        {"id", "d"},
                                                        {"txId", "t"},
                                                        {"language", "fr"}});
    EXPECT_EQ(data_of(first), (json{{"data", "c2ln"}}));
    auto signs = calls(kV18 + "sign");
    ASSERT_EQ(signs.size(), 1u);
    // The whole object is compared, which shows two things: the request's "id" is not passed on,
    // and "sha256" reaches a 1.8 card as "sha3_256".
    EXPECT_EQ(signs[0]["request"], (json{{"reader_id", "R8"},
                                         {"pin", "1234"},
                                         {"algorithm", "sha3_256"},
                                         {"data", "AAAA"},
                                         {"tx_id", "t"},
                                         {"language", "fr"}}));

    // The cached PIN goes to the next signature, on the other generation too.
    const auto second = post(kR + "R7/sign", {{"algorithm", "SHA256"}, {"data", "AAAA"}, {"osDialog", false}});
    EXPECT_EQ(data_of(second), (json{{"data", "c2ln"}}));
    signs = calls(kV17 + "sign");
    // The first signature went to the 1.8 service, so the 1.7 list holds the second one alone
    // although the journal was not marked in between.
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0]["request"]["pin"], "1234");
    // The 1.7 service gets the algorithm name as the client wrote it, upper case included; the
    // renaming seen above belongs to 1.8.
    EXPECT_EQ(signs[0]["request"]["algorithm"], "SHA256");

    EXPECT_EQ(data_of(get("/v3/modules/beid/apps/token/reset-bulk-pin")), json(true));
    // The two signatures above are still in the journal, so the two checks for no call would fail
    // without this mark.
    api().mark_journal();
    // With osDialog false and no PIN in the body, the cache is the one source left. This request
    // therefore tells an empty cache (kInvalidInput) from a filled one (a signature).
    const auto third = post(kR + "R8/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}});
    EXPECT_EQ(error_of(third), kInvalidInput);
    EXPECT_TRUE(calls(kV18 + "sign").empty());
    EXPECT_TRUE(calls(kV17 + "sign").empty());
}

// Each case runs in four steps: reset the cache, fill it with a known PIN, send the case's
// request, then probe. The scenario goes back to its defaults before the filling and before the
// probe, so that only the middle request meets the special card answer.
TEST_F(BeidPinRoutes, WhatTheCacheHoldsAfterASignature) {
    // A first signature in bulk mode caches "Pin-Qz7w"; then the case's
    // request; then a probe without PIN shows what the cache holds.
    const struct {
        const char* name;
        std::string path;  // of the case's request
        json body;
        json card_answer;  // to the case's sign call
        std::optional<ApiError> error;
        // False covers two situations: the request is refused before the card is called, or it
        // goes to a PIN pad reader and is sent without a PIN.
        bool pin_sent;     // the case's sign call carries a PIN
        // True means that the first PIN, "Pin-Qz7w", is still there. The cases with a PIN of their
        // own send "Pin-Hk2v", so the probe also notices when the cache was overwritten instead of
        // kept.
        bool cached_after;
    } cases[] = {
        {"cached PIN refused with 103 is wiped", "R8/sign", {{"osDialog", false}},
         reply({{"error", {{"error_code", 103}}}}), kInvalidPin2, true, false},
        {"cached PIN refused with 106 on 1.7 is wiped", "R7/sign", {{"osDialog", false}},
         reply({{"error", {{"error_code", 106}}}}), kInvalidPin, true, false},
        {"cached PIN answered success false is wiped", "R8/sign", {{"osDialog", false}},
         reply({{"success", false}, {"data", "eA=="}}), {}, true, false},
        {"other card error leaves it", "R8/sign", {{"osDialog", false}}, reply({{"error", {{"error_code", 101}}}}),
         kReaderError, true, true},
        {"bulk false empties it first", "R8/sign?bulk=false", {{"osDialog", false}}, reply({{"success", true}}),
         kInvalidInput, false, false},
        {"bulk false and unknown reader", "nope/sign?bulk=false", {{"osDialog", false}},
         reply({{"success", true}}), kReaderError, false, false},
        {"PIN pad empties it", "P8/sign?bulk=true", {{"osDialog", false}}, reply({{"success", true}}), {}, false,
         false},
        {"request PIN without bulk empties it", "R8/sign", {{"pin", enc("Pin-Hk2v")}},
         reply({{"success", true}}), {}, true, false},
        {"refused request PIN in bulk is not kept", "R8/sign?bulk=true", {{"pin", enc("Pin-Hk2v")}},
         reply({{"error", {{"error_code", 106}}}}), kInvalidPin, true, true},
        {"request PIN answered success false in bulk is not kept", "R8/sign?bulk=true", {{"pin", enc("Pin-Hk2v")}},
         reply({{"success", false}}), {}, true, true},
        {"raw data that is not base64 leaves it", "R8/sign_raw?bulk=false", {{"data", "abc"}},
         reply({{"success", true}}), kDecodingError, false, true},
    };
    // Two rows fix the order of the steps. With bulk=false an unknown reader still loses the
    // cached PIN, so the emptying precedes the lookup. On sign_raw, data that does not decode
    // leaves the PIN cached despite bulk=false, so decoding precedes the emptying.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's card answer; otherwise the filling signature below could be
        // refused and nothing would be cached.
        set_scenario(scenario_with(json::object()));
        // Some cases end with a PIN still cached, so each one clears it before filling the cache
        // anew.
        ASSERT_EQ(data_of(get("/v3/modules/beid/apps/token/reset-bulk-pin")), json(true));
        // An ASSERT, because without a successful bulk signature the rest of the case would say
        // nothing about the cache.
        ASSERT_EQ(data_of(post(kR + "R8/sign?bulk=true",
                               {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
                  (json{{"data", "c2ln"}}));

        // rfind with position 0 is a prefix test: "R7/sign" matches at 0 and picks kV17, while
        // "R8/sign", "P8/sign" and "nope/sign" give npos and pick kV18.
        const std::string service = c.path.rfind("R7", 0) == 0 ? kV17 : kV18;
        set_scenario(scenario_with({{service + "sign", c.card_answer}}));
        // Set after the filling signature, which carries a PIN itself and would otherwise be taken
        // for the case's call.
        api().mark_journal();
        json body = c.body;
        body["algorithm"] = "sha256";
        // Filled in only when the row has no data, so that the row with "abc" keeps its
        // undecodable text.
        if (!body.contains("data")) body["data"] = "AAAA";
        const auto answer = post(kR + c.path, body);
        if (c.error) {
            EXPECT_EQ(error_of(answer), *c.error);
        } else {
            // Only the status is compared, because the successful rows have different card
            // answers, some of them without data.
            EXPECT_EQ(answer.status, 200) << answer.body;
        }
        const auto signs = calls(service + "sign");
        if (c.pin_sent) {
            ASSERT_EQ(signs.size(), 1u);
            EXPECT_TRUE(signs[0]["request"].contains("pin"));
        } else {
            // A loop and not a count: the PIN pad row makes a call without PIN, and the refused
            // rows make none, in which case the loop has nothing to check.
            for (const auto& s : signs) EXPECT_FALSE(s["request"].contains("pin"));
        }

        // Restores the normal sign answer, so that a failing probe can only mean that no PIN was
        // cached.
        set_scenario(scenario_with(json::object()));
        api().mark_journal();
        const auto probe = post(kR + "R8/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}});
        if (c.cached_after) {
            EXPECT_EQ(data_of(probe), (json{{"data", "c2ln"}}));
            const auto probed = calls(kV18 + "sign");
            ASSERT_EQ(probed.size(), 1u);
            // Checks the value too: a cache that held the case's own PIN would also have produced
            // a signature.
            EXPECT_EQ(probed[0]["request"]["pin"], "Pin-Qz7w");
        } else {
            EXPECT_EQ(error_of(probe), kInvalidInput);
            EXPECT_TRUE(calls(kV18 + "sign").empty());
        }
    }
}

TEST_F(BeidPinRoutes, SignRawSignsTheDigestOfTheDecodedData) {
    // sign_raw differs from sign in the data it sends: the digest is computed by the API, and the
    // card call below carries it in place of the request's data.
    const auto answer = post(kR + "R8/sign_raw", {{"algorithm", "sha256"},
                                                  {"data", ""},
                                                  {"pin", enc("Pin-Lm9x")},
                                                  {"id", "doc"},
                                                  {"txId", "tx-1"},
                                                  {"language", "nl"}});
    EXPECT_EQ(data_of(answer), (json{{"data", "c2ln"}}));
    const auto signs = calls(kV18 + "sign");
    ASSERT_EQ(signs.size(), 1u);
    // As on the sign route, the full comparison shows txId passed on as tx_id and the 1.8 name of
    // the algorithm.
    EXPECT_EQ(signs[0]["request"], (json{{"reader_id", "R8"},
                                         {"pin", "Pin-Lm9x"},
                                         {"algorithm", "sha3_256"},
                                         {"data", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
                                         {"tx_id", "tx-1"},
                                         {"language", "nl"}}));
    // 646f63 is the id "doc" in hex. The raw bytes are searched so that the id is found in
    // whatever field it might travel.
    EXPECT_EQ(signs[0]["request_hex"].get<std::string>().find("646f63"), std::string::npos) << "id was sent";
}

TEST_F(BeidPinRoutes, SignRequestsThatBreakTheRulesReachNoCard) {
    // Each body is valid but for one value: the first has a PIN of three characters, the second a
    // time-out of 301, the third differs in its txId.
    const json bodies[] = {
        {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("123")}},
        {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("1234")}, {"timeout", 301}},
        {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("1234")}, {"txId", ""}},
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(error_of(post(kR + "R8/sign", body)), kInvalidInput);
    }
    // The journal is not marked between the bodies, so this one check covers the three requests
    // together.
    EXPECT_TRUE(calls(kV18 + "sign").empty());
}

TEST_F(BeidPinRoutes, WithoutPinOrCacheTheLinuxDialogAnswers501) {
    // osDialog is left out here, which leads to the dialog road, where osDialog false would give
    // kInvalidInput. bulk=true does not change that while the cache is empty.
    const auto answer = post(kR + "R8/sign?bulk=true", {{"algorithm", "sha256"}, {"data", "AAAA"}});
    EXPECT_EQ(error_of(answer), kDialogNotImplemented);
    EXPECT_TRUE(calls(kV18 + "sign").empty());
    EXPECT_TRUE(calls(kOpenPinDialog).empty());
}

// ---- authenticate -------------------------------------------------------------------------

TEST_F(BeidPinRoutes, Authenticate) {
    // Unlike on verify-pin, success false is answered here as a normal result with its data. A
    // success without data gives an empty object. On 1.8 "SHA256" becomes "sha3_256", while
    // "sha2_384" passes unchanged.
    const struct {
        const char* name;
        std::string reader;
        json body;
        json card_answer;
        std::optional<json> data;
        std::optional<ApiError> error;
        const char* algorithm_sent;  // "" for no call
    } cases[] = {
        {"1.8 maps the name", "R8", {{"algorithm", "SHA256"}, {"data", "x"}, {"pin", enc("1234")}},
         reply({{"success", true}}), json::object(), {}, "sha3_256"},
        {"1.7 as received, trimmed text", "R7", {{"algorithm", "SHA256"}, {"data", "x"}, {"pin", enc("1234")}},
         reply({{"success", true}, {"data", " YQ== "}}), json{{"data", "YQ=="}}, {}, "SHA256"},
        {"success false is a result", "R8", {{"algorithm", "sha2_384"}, {"data", "x"}, {"pin", enc("1234")}},
         reply({{"success", false}, {"data", "bm8="}}), json{{"data", "bm8="}}, {}, "sha2_384"},
        {"blocked", "R8", {{"algorithm", "sha256"}, {"data", "x"}, {"pin", enc("1234")}},
         reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked, "sha3_256"},
        {"time-out 5", "R8", {{"algorithm", "sha256"}, {"data", "x"}, {"pin", enc("1234")}, {"timeout", 5}},
         reply({{"success", true}}), {}, kInvalidInput, ""},
        {"no PIN and no dialog", "R8", {{"algorithm", "sha256"}, {"data", "x"}, {"osDialog", false}},
         reply({{"success", true}}), {}, kInvalidInput, ""},
        {"unknown reader before the rules", "nope", {{"algorithm", "sha256"}, {"data", ""}},
         reply({{"success", true}}), {}, kReaderError, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unknown reader falls to kV18 as well, which is harmless since its row expects no
        // call.
        const std::string service = c.reader == "R7" ? kV17 : kV18;
        set_scenario(scenario_with({{service + "authenticate", c.card_answer}}));
        api().mark_journal();
        const auto answer = post(kR + c.reader + "/authenticate", c.body);
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
        const auto auths = calls(service + "authenticate");
        if (std::string(c.algorithm_sent).empty()) {
            EXPECT_TRUE(auths.empty());
        } else {
            ASSERT_EQ(auths.size(), 1u);
            EXPECT_EQ(auths[0]["request"]["algorithm"], c.algorithm_sent);
            EXPECT_EQ(auths[0]["request"]["pin"], "1234");
            // Two fields are checked by value above; the count makes a request fail that carries
            // more than the four expected fields.
            EXPECT_EQ(auths[0]["request"].size(), 4u) << auths[0]["request"].dump();
        }
    }
}

TEST_F(BeidPinRoutes, AuthenticateNeverUsesTheCachedPin) {
    // Puts a PIN in the cache that a sign request without PIN would use, so the refusal below
    // shows that authenticate does not look there.
    ASSERT_EQ(data_of(post(kR + "R8/sign?bulk=true",
                           {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
              (json{{"data", "c2ln"}}));
    api().mark_journal();
    const auto answer =
        post(kR + "R8/authenticate", {{"algorithm", "SHA256"}, {"data", "x"}, {"osDialog", false}});
    // The same answer as with an empty cache: neither the cached PIN nor a dialog steps in.
    EXPECT_EQ(error_of(answer), kInvalidInput);
    EXPECT_TRUE(calls(kV18 + "authenticate").empty());
}

// ---- reset ---------------------------------------------------------------------------------

TEST_F(BeidPinRoutes, ResetBulkPinIsAGetWithoutReader) {
    EXPECT_EQ(data_of(get("/v3/modules/beid/apps/token/reset-bulk-pin")), json(true));
    // Resetting twice shows that the answer does not depend on a PIN being cached; nothing was
    // cached before the first call either.
    EXPECT_EQ(data_of(get("/v3/modules/beid/apps/token/reset-bulk-pin")), json(true));
    EXPECT_NE(post("/v3/modules/beid/apps/token/reset-bulk-pin", json::object()).status, 200);
    // Not even a reader listing reaches the simulator, so the route works without any card access.
    EXPECT_TRUE(journal().empty());
}

// ---- the bulk-PIN lock ----------------------------------------------------------------------

TEST_F(BeidPinRoutes, ASignatureHoldsTheLockOthersGoOn) {
    // "hold" makes the simulator keep back the sign reply after it has recorded the call, so the
    // first signature stays in progress for as long as the test needs.
    set_scenario(scenario_with({{kV18 + "sign", {{"hold", "sign"}, {"reply", {{"success", true}, {"data", "c2ln"}}}}}}));
    api().mark_journal();
    const json body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("1234")}};
    // post blocks until the answer comes, so each waiting request needs a thread of its own. The
    // lambdas use body by reference; it must outlive them.
    auto first = std::async(std::launch::async, [&] { return post(kR + "R8/sign", body); });
    auto held = [] { return !journal(kV18 + "sign").empty(); };
    // Polls for up to 3000 times 10 ms, about 30 seconds, until the sign call is in the journal.
    // From then on the first request is known to hold the lock.
    for (int i = 0; i < 3000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held());
    // Taken when the first signature has already done its lookup, so any growth would come from
    // the second one.
    const auto readers_before = journal(kGetReaders).size();

    auto second = std::async(std::launch::async, [&] { return post(kR + "R8/sign", body); });
    auto reset = std::async(std::launch::async, [] { return get("/v3/modules/beid/apps/token/reset-bulk-pin"); });
    // These 300 ms give both requests time to arrive and start waiting; the check of the reset
    // right after needs no further wait.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The waiting signature has not looked its reader up.
    EXPECT_EQ(journal(kGetReaders).size(), readers_before);

    // These do not wait for the signature, on the one worker thread.
    EXPECT_EQ(data_of(post(kR + "R8/authenticate", {{"algorithm", "sha256"}, {"data", "x"}, {"pin", enc("1234")}})),
              (json{{"data", "YXV0aA=="}}));
    EXPECT_EQ(data_of(post(kR + "R8/verify-pin", {{"pin", enc("1234")}})), (json{{"verified", true}}));
    EXPECT_EQ(get("/v3/readers").status, 200);
    // Checked again after three other requests were answered, to show that those went past the
    // waiting ones and did not release them.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // A new baseline: the requests answered meanwhile may have listed the readers, so the earlier
    // count no longer serves.
    const auto readers_at_release = journal(kGetReaders).size();
    EXPECT_EQ(journal(kV18 + "sign").size(), 1u);

    // The next signature is answered at once; SIGUSR2 releases the held one.
    set_scenario(scenario_with(json::object()));
    // The new scenario must be in place before the signal. The second signature goes to the card
    // as soon as the first lets go, and would be held as well under the old one.
    const auto pid = sim_record()["pid"].get<int>();
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_EQ(data_of(first.get()), (json{{"data", "c2ln"}}));
    EXPECT_EQ(data_of(reset.get()), json(true));
    EXPECT_EQ(data_of(second.get()), (json{{"data", "c2ln"}}));
    // The second signature looked its reader up only after the release.
    EXPECT_GT(journal(kGetReaders).size(), readers_at_release);
    // One call for each signature: the second was queued in the API and not sent early.
    EXPECT_EQ(journal(kV18 + "sign").size(), 2u);
}

// ---- the log ----------------------------------------------------------------------------------

TEST_F(BeidPinRoutes, TheLogShowsWhetherAPinIsCachedNeverThePin) {
    // This request finds the cache empty and fills it; the next one has no PIN of its own and
    // depends on it. Together they meet both states that the log lines report.
    ASSERT_EQ(data_of(post(kR + "R8/sign?bulk=true",
                           {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
              (json{{"data", "c2ln"}}));
    ASSERT_EQ(data_of(post(kR + "R8/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              (json{{"data", "c2ln"}}));
    EXPECT_TRUE(logged("Cached pin: true"));
    EXPECT_TRUE(logged("Cached pin: false"));
    // Taken after the requests, so that their lines are included. Besides this test's PIN, the
    // search names the two that other tests of the suite send.
    const std::string log = output();
    // Not "1234": digits that a port or a time may hold.
    vrk::test::expect_no_secret(log, {"Pin-Qz7w", "Pin-Hk2v", "Pin-Lm9x"});
}

}  // namespace
