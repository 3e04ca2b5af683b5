// The Luxembourg eID PIN, signing and authentication routes of the real
// vrk-api against the card-access simulator: what each card call carries (PIN
// pad, body PIN, cached bulk PIN), the card's answers mapped, the bulk-PIN
// cache and its lock, and the log (never a PIN, PUK or PACE secret).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "support/pin_dialog.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::reply;
using vrk::test::RequestOptions;

// Both simulated readers report this same ATR, so cases on "LUX" and "PAD" differ by the reader's
// pinpad flag and not by the card.
const std::string kAtr = "3B8F800180318065B0850300EF120FFF82900073";
// kB, kR and kLux are joined by plain string addition. kR and kLux end in a slash and kB does not,
// so a reader id or method name follows directly, as in kR + "LUX/sign", while a tail after kB
// needs its own slash.
const std::string kB = "/v3/modules/luxeid/apps/token";
const std::string kR = kB + "/readers/";
const std::string kLux = "/luxeid.G_Luxeid_Service/";
const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";
const std::string kDialog = vrk::test::kOpenPinDialog;


// The CAN of these tests; like the PINs, it never shows in the log.
const std::string kCan = "Can-Xq93";

// Builds a full simulator scenario in which the five luxeid methods succeed, then lays the
// caller's answers over it. An empty object therefore means a card that accepts everything, which
// the tests use to restore normal behaviour after a failing answer.
json scenario_with(const json& methods) {
    json all = {
        {kLux + "verifyPin", reply({{"success", true}})},
        {kLux + "changePin", reply({{"success", true}})},
        {kLux + "resetPin", reply({{"success", true}})},
        {kLux + "sign", reply({{"success", true}, {"data", "c2ln"}})},
        {kLux + "authenticate", reply({{"success", true}, {"data", "YXV0aA=="}})},
    };
    // An override replaces the default answer whole and is not merged with it. Overriding sign
    // with just {"success": true} thus leaves no "data", which is how the PIN pad case in
    // SignAnswersAndCacheRules gets an empty result.
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    const json readers = json::array({
        {{"id", "LUX"}, {"name", "Lux reader"}, {"pinpad", false}, {"card", {{"atr", kAtr}}}},
        {{"id", "PAD"}, {"name", "PIN pad"}, {"pinpad", true}, {"card", {{"atr", kAtr}}}},
    });
    return {{"readers", readers}, {"methods", all}};
}

// The base64 SHA-512 digest of `text`.
std::string sha512_b64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha512(), nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters: 64 digest bytes give 4 * ((64
    // + 2) / 3) = 88.
    std::string out(4 * ((length + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL after the 88 characters. It lands on the string's
    // own terminator, so the buffer needs no extra byte and the result needs no trimming.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    return out;
}

// Every test starts with an empty bulk-PIN cache.
class LuxidPinRoutes : public vrk::test::PinRoutesTest {
protected:
    // One server process serves the whole suite, so counters, journal and log grow from test to
    // test. Tests compare counters with a value read beforehand and mark the journal before
    // counting calls. The log filter matters too: TheLogShowsWhetherAPinIsCachedNeverASecret looks
    // for particular lines in this output.
    static void SetUpTestSuite() {
        start({.scenario = scenario_with(json::object()),
               .args = {"--workers", "2"},
               .log = "vrk_api_main=info,vrk_api=debug"});
    }
    // Gives the base fixture the reset route of this module, the same GET route that the cache
    // tests call themselves.
    std::string reset_bulk_pin_path() const override { return kB + "/reset-bulk-pin"; }

    // The header carries the CAN encrypted, while the card calls are expected to hold it in clear
    // as pace_secret with pace_type 1. Tests of a missing PACE header call post without these
    // options.
    static RequestOptions can() { return {.headers = {{"X-Pace-Can", enc(kCan)}}}; }
    static vrk::test::HttpAnswer post_can(const std::string& path, const json& body) {
        return post(path, body, can());
    }

    // The counter of `use_case` for "luxid".
    static std::uint64_t counted(const std::string& use_case) { return count("luxid", use_case); }
};

// ---- verify-pin ----------------------------------------------------------------------------

TEST_F(LuxidPinRoutes, VerifyPinAnswersTheCardsVerdictByItsOwnTable) {
    // Each case sets either the data or the error, and the loop branches on which one is present.
    // A "success" field decides before the error part is looked at: true together with error 105
    // still verifies. Code 101 has its own error here, whereas sign and authenticate turn it into
    // a reader error.
    const vrk::test::AnswerCase cases[] = {
        {"success false is a verdict", reply({{"success", false}}), json{{"verified", false}}, {}},
        {"success wins over an error part", reply({{"success", true}, {"error", {{"error_code", 105}}}}),
         json{{"verified", true}}, {}},
        {"101", reply({{"error", {{"error_code", 101}}}}), {}, kInvalidPin4},
        {"104", reply({{"error", {{"error_code", 104}}}}), {}, kInvalidPin1},
        {"105", reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked},
        {"107", reply({{"error", {{"error_code", 107}}}}), {}, kReaderError},
        {"100", reply({{"error", {{"error_code", 100}}}}), {}, kReaderError},
        {"nothing", reply(json::object()), {}, kReaderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario is rebuilt for each case, so no answer of the case before remains.
        set_scenario(scenario_with({{kLux + "verifyPin", c.answer}}));
        api().mark_journal();
        // The counter keeps its value between cases, so just the difference across this one
        // request is meaningful.
        const auto before = counted("VERIFY_PIN");
        const auto answer = post_can(kR + "LUX/verify-pin", {{"pin", enc("1234")}});
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
            // The counter follows an answered verdict and not a correct PIN: {"verified": false}
            // raises it as well.
            EXPECT_EQ(counted("VERIFY_PIN"), before + 1);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
            EXPECT_EQ(counted("VERIFY_PIN"), before);
        }
        const auto verify = calls(kLux + "verifyPin");
        // Exactly one call, also after an error: a second try could cost the holder another PIN
        // attempt on a real card.
        ASSERT_EQ(verify.size(), 1u);
        // The whole request is compared, so an unexpected extra field fails the test just as a
        // wrong value does.
        EXPECT_EQ(verify[0]["request"],
                  (json{{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}, {"pin", "1234"}}));
    }
}

TEST_F(LuxidPinRoutes, VerifyPinRoadsOfThePinChoice) {
    // The cases follow the order of the choice. A PIN pad reader drops the body's PIN; otherwise a
    // PIN that decrypts is used; without one, osDialog false gives kInvalidInput, and leaving
    // osDialog out leads to the dialog error. An empty "pin" string counts as absent, but enc("")
    // decrypts to a PIN of length zero, which is sent as "pin": "".
    const struct {
        const char* name;
        std::string reader;
        json body;
        std::optional<ApiError> error;    // none: {"verified":true}
        std::optional<json> request;      // the verifyPin call, none: no call
    } cases[] = {
        {"PIN pad takes no PIN", "PAD", {{"pin", enc("1234")}, {"osDialog", false}}, {},
         json{{"reader_id", "PAD"}, {"pace_secret", kCan}, {"pace_type", 1}}},
        {"osDialog false", "LUX", {{"osDialog", false}}, kInvalidInput, {}},
        {"a PIN that does not decrypt is absent", "LUX", {{"pin", "bm90IGEgcGlu"}, {"osDialog", false}},
         kInvalidInput, {}},
        {"an empty encrypted PIN is absent", "LUX", {{"pin", ""}, {"osDialog", false}}, kInvalidInput, {}},
        {"no dialog on this platform", "LUX", {{"timeout", 5}}, kDialogNotImplemented, {}},
        {"no validation rule: a time-out of 1", "LUX", {{"pin", enc("")}, {"timeout", 1}}, {},
         json{{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}, {"pin", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api().mark_journal();
        const auto answer = post_can(kR + c.reader + "/verify-pin", c.body);
        if (c.error) {
            EXPECT_EQ(error_of(answer), *c.error);
        } else {
            EXPECT_EQ(data_of(answer), (json{{"verified", true}}));
        }
        // A refusal must come before the card is touched, so the cases that expect an error also
        // expect no verifyPin call.
        const auto verify = calls(kLux + "verifyPin");
        if (c.request) {
            ASSERT_EQ(verify.size(), 1u);
            EXPECT_EQ(verify[0]["request"], *c.request);
        } else {
            EXPECT_TRUE(verify.empty());
        }
        // This holds for the kDialogNotImplemented case too: the error is answered without a
        // dialog call having been made.
        EXPECT_TRUE(calls(kDialog).empty());
    }
    // No PACE header: refused before any reader is listed.
    api().mark_journal();
    // journal() without a path takes in calls of any kind, so this also rules out a reader
    // listing, which calls(kLux + "verifyPin") would not notice.
    EXPECT_EQ(error_of(post(kR + "LUX/verify-pin", {{"pin", enc("1234")}})), kPaceError);
    EXPECT_TRUE(journal().empty());
}

// ---- change-pin and reset-pin --------------------------------------------------------------

TEST_F(LuxidPinRoutes, ChangeAndResetCarryTheBodysSecretsOnly) {
    // Unlike verify-pin, these routes do not insist on a PIN: with none in the body the card call
    // still goes out, without a "pin" field. Fields that steer the API, namely osDialog, timeout
    // and reference, are accepted but must not appear in the card request.
    const struct {
        const char* name;
        std::string tail;
        std::string method;
        json body;
        json request;
    } cases[] = {
        {"change: a new PIN that does not decrypt is left out", "change-pin", "changePin",
         {{"pin", enc("1")}, {"newPin", "garbage"}, {"osDialog", true}, {"timeout", 500}},
         {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}, {"pin", "1"}}},
        {"change: both PINs", "change-pin", "changePin", {{"pin", enc("Pin-Qz7w")}, {"newPin", enc("New-Lm9x")}},
         {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}, {"pin", "Pin-Qz7w"}, {"new_pin", "New-Lm9x"}}},
        {"change: no PIN, no dialog", "change-pin", "changePin", {{"osDialog", true}},
         {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}}},
        {"reset: resetOnly false is sent", "reset-pin", "resetPin", {{"resetOnly", false}},
         {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1}, {"reset_only", false}}},
        {"reset: PIN, PUK, reference", "reset-pin", "resetPin",
         {{"pin", enc("Pin-Qz7w")}, {"puk", enc("Puk-Hk2v")}, {"resetOnly", true}, {"reference", "IsSign"}},
         {{"reader_id", "LUX"},
          {"pace_secret", kCan},
          {"pace_type", 1},
          {"pin", "Pin-Qz7w"},
          {"puk", "Puk-Hk2v"},
          {"reset_only", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api().mark_journal();
        // This test sets no scenario of its own, so the verified answer rests on the default
        // success replies of scenario_with.
        EXPECT_EQ(data_of(post_can(kR + "LUX/" + c.tail, c.body)), (json{{"verified", true}}));
        const auto sent = calls(kLux + c.method);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["request"], c.request);
        EXPECT_TRUE(calls(kDialog).empty());
    }
    // The PIN pad is never asked: the call goes out with the body's PIN.
    api().mark_journal();
    // The same reader makes verify-pin drop the body's PIN; here it has to be passed on.
    EXPECT_EQ(data_of(post_can(kR + "PAD/change-pin", {{"pin", enc("1")}})), (json{{"verified", true}}));
    ASSERT_EQ(calls(kLux + "changePin").size(), 1u);
    EXPECT_EQ(calls(kLux + "changePin")[0]["request"]["pin"], "1");
}

TEST_F(LuxidPinRoutes, ChangeAndResetAnswers) {
    // The precedence is the reverse of verify-pin: an error part fails the request even when
    // success is true, beside it or inside it. With neither part present the answer is an empty
    // object and counts as a success, where verify-pin reports a reader error.
    const vrk::test::AnswerCase cases[] = {
        {"success false", reply({{"success", false}}), json{{"verified", false}}, {}},
        {"no success", reply(json::object()), json::object(), {}},
        {"an error part fails whatever its success", reply({{"success", true}, {"error", {{"success", true}, {"error_code", 105}}}}),
         {}, kPinBlocked},
        {"117", reply({{"error", {{"error_code", 117}}}}), {}, kPukBlocked},
        {"999", reply({{"error", {{"error_code", 999}}}}), {}, kReaderError},
        {"no code", reply({{"error", json::object()}}), {}, kReaderError},
    };
    // Both methods must pass the same table, so a change to the mapping of one of them shows up
    // here.
    for (const char* method : {"changePin", "resetPin"}) {
        // The name is wrapped in a std::string because == on two const char pointers would compare
        // addresses and not text.
        const std::string tail = std::string(method) == "changePin" ? "change-pin" : "reset-pin";
        const std::string use_case = std::string(method) == "changePin" ? "UPDATE_PIN" : "RESET_PIN";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            set_scenario(scenario_with({{kLux + method, c.answer}}));
            // Read anew for each case, since the successful cases before it have raised the
            // counter.
            const auto before = counted(use_case);
            const auto answer = post_can(kR + "LUX/" + tail, {{"pin", enc("1")}});
            if (c.data) {
                EXPECT_EQ(data_of(answer), *c.data);
                EXPECT_EQ(counted(use_case), before + 1);
            } else {
                EXPECT_EQ(error_of(answer), *c.error);
                EXPECT_EQ(counted(use_case), before);
            }
        }
    }
}

TEST_F(LuxidPinRoutes, ChangeAndResetParseTheirBodiesStrictly) {
    // The bodies are raw text because a json object cannot hold the repeated "pin" key. Values are
    // checked even where the route does not forward them: a timeout of -1 or 1.5 is refused, and
    // so is the string "false" for a boolean. "IsOther" fails although "IsSign" passes in the test
    // above.
    const struct {
        const char* tail;
        std::string body;
    } cases[] = {
        {"change-pin", R"({"timeout":-1})"},
        {"change-pin", R"({"timeout":1.5})"},
        {"change-pin", R"({"pin":"a","pin":"b"})"},
        {"reset-pin", R"({"timeout":-1})"},
        {"reset-pin", R"({"reference":"IsOther"})"},
        {"reset-pin", R"({"resetOnly":"false"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tail) + " " + c.body);
        api().mark_journal();
        EXPECT_EQ(error_of(post_raw(kR + "LUX/" + c.tail, c.body, can())), kJsonError);
        // A body that does not parse must not lead to any simulator call, not even a listing of
        // the readers.
        EXPECT_TRUE(journal().empty());
    }
}

// ---- sign, sign_raw and the bulk PIN ---------------------------------------------------------

TEST_F(LuxidPinRoutes, BulkPinServesTheNextSignatureUntilRefusedOrReset) {
    // This body has no PIN and forbids the dialog, so a cached PIN is the one way for it to
    // succeed on "LUX". That makes it the probe for the cache: a signature means a PIN is held,
    // kInvalidInput means the cache is empty.
    const json sign_body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}};
    json first_body = sign_body;
    first_body["pin"] = enc("Pin-Qz7w");
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true", first_body)), (json{{"data", "c2ln"}}));
    // Without a bulk parameter the cached PIN is used, and the cache is neither filled nor emptied
    // by the request itself.
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign", sign_body)), (json{{"data", "c2ln"}}));
    auto signs = calls(kLux + "sign");
    // No mark has been taken in this test yet, so the count of 2 relies on the journal showing no
    // earlier sign call when the test begins.
    ASSERT_EQ(signs.size(), 2u);
    const json expected = {{"reader_id", "LUX"}, {"pace_secret", kCan}, {"pace_type", 1},
                           {"pin", "Pin-Qz7w"},  {"algorithm", "sha256"}, {"data", "AAAA"}};
    EXPECT_EQ(signs[0]["request"], expected);
    // The card cannot tell the two apart: the cached PIN travels in the same field as a PIN from
    // the body.
    EXPECT_EQ(signs[1]["request"], expected);
    EXPECT_TRUE(calls(kDialog).empty());

    // The card refuses the cached PIN: it is forgotten.
    set_scenario(scenario_with({{kLux + "sign", reply({{"error", {{"error_code", 104}}}})}}));
    EXPECT_EQ(error_of(post_can(kR + "LUX/sign", sign_body)), kInvalidPin1);
    // The card accepts again from here on, so the next refusal can only come from the empty cache.
    set_scenario(scenario_with(json::object()));
    api().mark_journal();
    EXPECT_EQ(error_of(post_can(kR + "LUX/sign", sign_body)), kInvalidInput);
    EXPECT_TRUE(calls(kLux + "sign").empty());

    // Cached again, then reset.
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true", first_body)), (json{{"data", "c2ln"}}));
    // The raw envelope is read here, so that its "success" flag is checked besides the data.
    const auto reset = get(kB + "/reset-bulk-pin");
    EXPECT_EQ(reset.status, 200);
    const json envelope = json::parse(reset.body);
    EXPECT_EQ(envelope["success"], true);
    EXPECT_EQ(envelope["data"], true);
    // The bulk signature just above made a sign call; without a new mark the check for no calls
    // would fail.
    api().mark_journal();
    EXPECT_EQ(error_of(post_can(kR + "LUX/sign", sign_body)), kInvalidInput);
    EXPECT_TRUE(calls(kLux + "sign").empty());
}

TEST_F(LuxidPinRoutes, SignAnswersAndCacheRules) {
    const json sign_body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}};
    // Code 101 is the one case here that keeps the cached PIN. A reply with success false still
    // returns its trimmed data, " s \n" becoming "s", yet the PIN is forgotten. With bulk=false
    // the cache is emptied before the PIN is chosen, so the request finds none and fails itself.
    // The PIN pad signs without the cached PIN and drops it as well.
    const struct {
        const char* name;
        std::string path;  // after a bulk sign that cached "Pin-Qz7w"
        json body;
        json answer;
        std::optional<json> data;
        std::optional<ApiError> error;
        bool cache_kept;
    } cases[] = {
        {"success false is a signature", "LUX/sign", sign_body, reply({{"success", false}, {"data", " s \n"}}),
         json{{"data", "s"}}, {}, false},
        {"101 is a reader error here", "LUX/sign", sign_body, reply({{"error", {{"error_code", 101}}}}), {},
         kReaderError, true},
        {"105 blocked", "LUX/sign", sign_body, reply({{"error", {{"error_code", 105}}}}), {}, kPinBlocked, false},
        {"bulk=false empties first", "LUX/sign?bulk=false", sign_body, reply({{"success", true}}), {},
         kInvalidInput, false},
        {"PIN pad empties", "PAD/sign", sign_body, reply({{"success", true}}), json::object(), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with(json::object()));
        // A case that keeps the cache would otherwise pass its PIN on to the next one.
        ASSERT_EQ(data_of(get(kB + "/reset-bulk-pin")), json(true));
        json first = sign_body;
        first["pin"] = enc("Pin-Qz7w");
        ASSERT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true", first)), (json{{"data", "c2ln"}}));
        // The case's answer is installed after the cache is filled, because the bulk signature
        // needs the default success reply.
        set_scenario(scenario_with({{kLux + "sign", c.answer}}));
        const auto answer = post_can(kR + c.path, c.body);
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
        // The card must accept again before the probe, or an error from the case's own answer
        // could be taken for an empty cache.
        set_scenario(scenario_with(json::object()));
        api().mark_journal();
        // The probe sends no PIN, so its result shows directly whether "Pin-Qz7w" is still cached.
        const auto probe = post_can(kR + "LUX/sign", sign_body);
        if (c.cache_kept) {
            EXPECT_EQ(data_of(probe), (json{{"data", "c2ln"}}));
        } else {
            EXPECT_EQ(error_of(probe), kInvalidInput);
        }
    }
}

TEST_F(LuxidPinRoutes, SignRawDigestsStrictBase64BeforeTheLock) {
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign_raw", {{"algorithm", "sha512"}, {"data", "YWJj"}, {"pin", enc("1")}})),
              (json{{"data", "c2ln"}}));
    auto signs = calls(kLux + "sign");
    ASSERT_EQ(signs.size(), 1u);
    // "YWJj" is the base64 form of "abc". The digest is taken over the decoded bytes, and the card
    // receives it in base64 again.
    EXPECT_EQ(signs[0]["request"]["data"], sha512_b64("abc"));
    EXPECT_EQ(signs[0]["request"]["algorithm"], "sha512");

    // Names are compared exactly: "SHA512" digests with SHA-256 and goes on unchanged.
    api().mark_journal();
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign_raw", {{"algorithm", "SHA512"}, {"data", "YWJj"}, {"pin", enc("1")}})),
              (json{{"data", "c2ln"}}));
    signs = calls(kLux + "sign");
    ASSERT_EQ(signs.size(), 1u);
    // Same input "abc", but a 32-byte digest: 44 base64 characters where SHA-512 gives 88.
    EXPECT_EQ(signs[0]["request"]["data"], "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(signs[0]["request"]["algorithm"], "SHA512");

    // Not base64: refused before the lock, the cache untouched.
    ASSERT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true",
                               {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
              (json{{"data", "c2ln"}}));
    api().mark_journal();
    // The first two have 3 characters, not a multiple of 4, and no padding; the last has its
    // padding before the end.
    for (const char* data : {"abc", "YWJ", "YW=j"}) {
        SCOPED_TRACE(data);
        // bulk=false would empty the cache if the request got that far. The signature after the
        // loop proves that decoding fails first.
        EXPECT_EQ(error_of(post_can(kR + "LUX/sign_raw?bulk=false", {{"algorithm", "sha256"}, {"data", data}})),
                  kDecodingError);
    }
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(data_of(post_can(kR + "LUX/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              (json{{"data", "c2ln"}}));
    // The request carried no PIN, so this value can only have come from the cache filled before
    // the loop.
    EXPECT_EQ(calls(kLux + "sign").back()["request"]["pin"], "Pin-Qz7w");
}

TEST_F(LuxidPinRoutes, ASignWithoutPaceHeaderIsRefusedAfterEmptyingInBulkFalse) {
    ASSERT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true",
                               {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
              (json{{"data", "c2ln"}}));
    api().mark_journal();
    // No reader is called NOPE, yet the answer is the PACE error, so the header is checked before
    // the reader is looked up. The emptying comes earlier still, as the request after it shows by
    // finding no cached PIN.
    EXPECT_EQ(error_of(post(kR + "NOPE/sign?bulk=false", {{"algorithm", "sha256"}, {"data", "AAAA"}})), kPaceError);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(error_of(post_can(kR + "LUX/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              kInvalidInput);
}

// ---- authenticate --------------------------------------------------------------------------

TEST_F(LuxidPinRoutes, AuthenticateAnswersByItsOwnTableAndNeverUsesTheCache) {
    // As with verify-pin, a "success" field decides first: false together with error 105 gives an
    // empty object and no error. The error codes count when success is missing, and 101 is a
    // reader error as in sign.
    const vrk::test::AnswerCase cases[] = {
        {"trimmed", reply({{"success", true}, {"data", " sig\n"}}), json{{"data", "sig"}}, {}},
        {"success false, no data", reply({{"success", false}, {"error", {{"error_code", 105}}}}), json::object(), {}},
        {"104", reply({{"error", {{"error_code", 104}}}}), {}, kInvalidPin1},
        {"101", reply({{"error", {{"error_code", 101}}}}), {}, kReaderError},
        {"nothing", reply(json::object()), {}, kReaderError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with({{kLux + "authenticate", c.answer}}));
        api().mark_journal();
        const auto before = counted("AUTHENTICATE");
        // The empty algorithm and the data "x", which is not valid base64, must reach the card
        // unchanged: this route neither checks nor digests them.
        const auto answer = post_can(kR + "LUX/authenticate", {{"algorithm", ""}, {"data", "x"}, {"pin", enc("1")}});
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
            // Also raised when success is false, since that case is answered with data.
            EXPECT_EQ(counted("AUTHENTICATE"), before + 1);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
            EXPECT_EQ(counted("AUTHENTICATE"), before);
        }
        const auto sent = calls(kLux + "authenticate");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["request"], (json{{"reader_id", "LUX"},
                                            {"pace_secret", kCan},
                                            {"pace_type", 1},
                                            {"pin", "1"},
                                            {"algorithm", ""},
                                            {"data", "x"}}));
    }
    // A cached PIN is not offered to authenticate; a PIN pad takes none.
    set_scenario(scenario_with(json::object()));
    // A PIN has to be in the cache first, or the refusal below would prove nothing about
    // authenticate ignoring it.
    ASSERT_EQ(data_of(post_can(kR + "LUX/sign?bulk=true",
                               {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}})),
              (json{{"data", "c2ln"}}));
    api().mark_journal();
    EXPECT_EQ(error_of(post_can(kR + "LUX/authenticate", {{"algorithm", "a"}, {"data", "x"}, {"osDialog", false}})),
              kInvalidInput);
    EXPECT_TRUE(calls(kLux + "authenticate").empty());
    EXPECT_EQ(data_of(post_can(kR + "PAD/authenticate", {{"algorithm", "a"}, {"data", "x"}, {"pin", enc("1")}})),
              (json{{"data", "YXV0aA=="}}));
    ASSERT_EQ(calls(kLux + "authenticate").size(), 1u);
    // The body did send a PIN; the reader's pinpad flag makes the API leave it out.
    EXPECT_FALSE(calls(kLux + "authenticate")[0]["request"].contains("pin"));
}

// ---- the bulk-PIN lock ------------------------------------------------------------------------

TEST_F(LuxidPinRoutes, ASignatureHoldsTheLockOthersGoOn) {
    // "hold" makes the simulator keep back the sign reply until it gets the signal sent near the
    // end of the test, so the first signature stays open for as long as the checks need.
    set_scenario(scenario_with({{kLux + "sign", {{"hold", "sign"}, {"reply", {{"success", true}, {"data", "c2ln"}}}}}}));
    api().mark_journal();
    const json body = {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("1234")}};
    // The threads below capture body and headers by reference. Both are declared before the
    // futures, whose destructors wait for their threads, so they outlive those threads.
    const RequestOptions headers = can();
    auto first = std::async(std::launch::async, [&] { return post(kR + "LUX/sign", body, headers); });
    auto held = [] { return !journal(kLux + "sign").empty(); };
    // Waits up to 3000 * 10 ms = 30 s for the first sign call to reach the simulator. Starting the
    // others sooner could let one of them take the lock first.
    for (int i = 0; i < 3000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held());

    auto second = std::async(std::launch::async, [&] { return post(kR + "LUX/sign", body, headers); });
    auto reset = std::async(std::launch::async, [] { return get(kB + "/reset-bulk-pin"); });
    // The 300 ms give both requests time to arrive and block. The waits of 0 ms further down
    // merely look at the state without waiting.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // Authentication must not take the bulk-PIN lock. Three requests are pending here on a server
    // started with --workers 2, and this call and /alive must still be answered.
    EXPECT_EQ(data_of(post(kR + "LUX/authenticate", {{"algorithm", "a"}, {"data", "x"}, {"pin", enc("1")}}, headers)),
              (json{{"data", "YXV0aA=="}}));
    EXPECT_EQ(get("/alive").status, 200);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The second signature is waiting inside the API and has not reached the card.
    EXPECT_EQ(journal(kLux + "sign").size(), 1u);

    // The hold must be gone before the signal is sent, or the second signature would be held in
    // its turn and second.get() would not return.
    set_scenario(scenario_with(json::object()));
    const auto pid = sim_record()["pid"].get<int>();
    // SIGUSR2 tells the simulator to release the held reply.
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_EQ(data_of(first.get()), (json{{"data", "c2ln"}}));
    // The order in which the reset and the second signature get the lock is left open. Both orders
    // pass, since the second signature brings its own PIN.
    EXPECT_EQ(data_of(reset.get()), json(true));
    EXPECT_EQ(data_of(second.get()), (json{{"data", "c2ln"}}));
    EXPECT_EQ(journal(kLux + "sign").size(), 2u);
}

// ---- the log ----------------------------------------------------------------------------------

TEST_F(LuxidPinRoutes, TheLogShowsWhetherAPinIsCachedNeverASecret) {
    // PACE is opened with a PIN here and with the CAN in the later requests, so both "Request Pace
    // Info" lines can appear. The value equals the card PIN, so one entry in the list of secrets
    // covers both uses.
    const RequestOptions pin_header = {.headers = {{"X-Pace-Pin", enc("Pin-Qz7w")}}};
    ASSERT_EQ(data_of(post(kR + "LUX/sign?bulk=true",
                           {{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin-Qz7w")}}, pin_header)),
              (json{{"data", "c2ln"}}));
    ASSERT_EQ(data_of(post_can(kR + "LUX/sign", {{"algorithm", "sha256"}, {"data", "AAAA"}, {"osDialog", false}})),
              (json{{"data", "c2ln"}}));
    ASSERT_EQ(data_of(post_can(kR + "LUX/change-pin", {{"pin", enc("Pin-Qz7w")}, {"newPin", enc("New-Lm9x")}})),
              (json{{"verified", true}}));
    ASSERT_EQ(data_of(post_can(kR + "LUX/reset-pin", {{"pin", enc("Pin-Qz7w")}, {"puk", enc("Puk-Hk2v")}})),
              (json{{"verified", true}}));
    ASSERT_EQ(data_of(post_can(kR + "LUX/verify-pin", {{"pin", enc("Pin-Qz7w")}})), (json{{"verified", true}}));
    // These lines must be there, which also shows that the log was really written; an empty log
    // would pass the search for secrets.
    for (const char* line : {"Cached pin: true", "Cached pin: false", "Request Pace Info: Pin", "Request Pace Info: Can"})
        EXPECT_TRUE(logged(line)) << line;
    // Read after the last request, so the search covers the signing, change, reset and verify
    // routes with the PIN, the new PIN, the PUK and the CAN.
    const std::string log = output();
    vrk::test::expect_no_secret(log, {kCan, "Pin-Qz7w", "Puk-Hk2v", "New-Lm9x"});
}

}  // namespace
