// The LuxTrust token routes of the real vrk-api against the card-access
// simulator: the reads and their records, the reader rules, the routes without
// a card operation, PIN verification, signing with the bulk PIN (shared with
// the JCOP module), authentication, and the log (never a PIN).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

const std::string kAtr = "3B7F96000080318065B0846160FB120FFD829000";
const std::string kL = "/v3/modules/luxtrust/apps/token";
const std::string kLR = kL + "/readers/";
// The sign route of the other module, used to show that a PIN cached by LuxTrust also serves JCOP.
const std::string kJR = "/v3/modules/jcop3/apps/token/readers/";
const std::string kLux = "/luxtrust.G_LuxTrust_Service/";
const std::string kJcop = "/jcop.G_Jcop_Service/";


// The default answers, with `methods` as the overrides for a single test. The whitespace around
// some values is deliberate, since the tests check which values are trimmed. The default sign
// reply has no data, which is why so many tests below expect {"data":""} from a successful
// signature.
json scenario_with(const json& methods) {
    json all = {
        {kLux + "readAuthenticationCertificate", reply({{"data", " AUTH\n"}})},
        {kLux + "readSigningCertificate", reply({{"data", "SIG"}})},
        {kLux + "readRootCertificate", reply({{"data", {" R1 ", "R2\n"}}})},
        {kLux + "getSupportedAlgorithmReferences", reply({{"ref", {"b", "a", "b"}}})},
        {kLux + "verifyPin", reply({{"success", true}})},
        {kLux + "sign", reply({{"success", true}})},
        {kLux + "authenticate", reply({{"success", true}, {"data", " YXV0aA==\n"}})},
        {kJcop + "sign", reply({{"success", true}, {"data", "c2ln"}})},
    };
    return scenario_of(kAtr, all, methods);
}

// What the shared TokenRoutes fixture needs to know of this module, given as static members so
// that it can be used through the type alone, without an object.
struct LuxTrustModule {
    static constexpr const char* kName = "luxtrust";
    static constexpr const char* kReset = "/v3/modules/luxtrust/apps/token/reset-bulk-pin";
    static constexpr const char* kLog = "vrk_api_main=info,vrk_api=debug";
    static json scenario(const json& overrides) { return scenario_with(overrides); }
};

class LuxTrustRoutes : public TokenRoutes<LuxTrustModule> {};

// ---- reads -------------------------------------------------------------------------------

TEST_F(LuxTrustRoutes, CertificateReadsAnswerTheirRecords) {
    // nonrepudiation-cert is answered from the card's readSigningCertificate. The root list keeps
    // its whitespace while the single certificates are trimmed. cert-list reads in the order root,
    // authentication, signing whatever the order of its filters, reads a repeated one once, and
    // answers an empty object when no filter matches.
    const struct {
        const char* path;
        std::string data;
        std::vector<std::string> calls;
    } cases[] = {
        {"T1/root-cert", R"({"certificates":[{"certificate":" R1 "},{"certificate":"R2\n"}]})",
         {kLux + "readRootCertificate"}},
        {"T1/authentication-cert", R"({"certificates":[{"certificate":"AUTH"}]})",
         {kLux + "readAuthenticationCertificate"}},
        {"T1/nonrepudiation-cert", R"({"certificates":[{"certificate":"SIG"}]})", {kLux + "readSigningCertificate"}},
        {"T1/cert-list",
         R"({"rootCertificate":{"certificates":[{"certificate":" R1 "},{"certificate":"R2\n"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"AUTH"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"SIG"}]}})",
         {kLux + "readRootCertificate", kLux + "readAuthenticationCertificate", kLux + "readSigningCertificate"}},
        {"T1/cert-list?filter=nonRepudiationCertificate&filter=rootCertificate&filter=rootCertificate",
         R"({"rootCertificate":{"certificates":[{"certificate":" R1 "},{"certificate":"R2\n"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"SIG"}]}})",
         {kLux + "readRootCertificate", kLux + "readSigningCertificate"}},
        {"T1/cert-list?filter=encryptionCertificate&filter=RootCertificate", "{}", {}},
        {"T1/supported-algorithms", R"({"ref":["b","a","b"]})", {kLux + "getSupportedAlgorithmReferences"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        api().mark_journal();
        const auto before = counted("READ");
        const auto answer = get(kLR + c.path);
        EXPECT_FALSE(data_of(answer).is_null());  // the signature verifies
        EXPECT_EQ(data_text(answer), c.data);
        // One request counts as one read, whether it made three card calls or, with filters that
        // match nothing, none beyond getReaders.
        EXPECT_EQ(counted("READ"), before + 1);
        std::vector<std::string> expected{kGetReaders};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        const auto calls = journal();
        EXPECT_EQ(methods_of(calls), expected);
        // Starts at 1 because index 0 is the getReaders call. Each read must send the reader id
        // and nothing else.
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i]["request"], (json{{"reader_id", "T1"}}));
    }
    EXPECT_TRUE(logged("using reader:T1 with ATR:" + kAtr));
}

TEST_F(LuxTrustRoutes, ReadFailures) {
    // An error part fails the read even when data stands beside it, as in the first case, or when
    // it has no code, as in the second. In the third the root certificate has already been read,
    // but the answer is the error alone and the signing certificate is not asked for.
    const struct {
        const char* name;
        json methods;
        std::string path;
        ApiError error;
        std::vector<std::string> calls;
    } cases[] = {
        {"code 127", {{kLux + "readAuthenticationCertificate", reply({{"error", {{"error_code", 127}}}, {"data", "A"}})}},
         "T1/authentication-cert", kCertificateNotFound, {kGetReaders, kLux + "readAuthenticationCertificate"}},
        {"an error part without a code", {{kLux + "readRootCertificate", reply({{"error", {{"success", false}}}})}},
         "T1/root-cert", kReaderError, {kGetReaders, kLux + "readRootCertificate"}},
        {"the list stops at the first failure",
         {{kLux + "readAuthenticationCertificate", reply({{"error", {{"error_code", 105}}}})}}, "T1/cert-list",
         kPinBlocked, {kGetReaders, kLux + "readRootCertificate", kLux + "readAuthenticationCertificate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with(c.methods));
        api().mark_journal();
        const auto before = counted("READ");
        EXPECT_EQ(error_of(get(kLR + c.path)), c.error);
        EXPECT_EQ(methods_of(journal()), c.calls);
        EXPECT_EQ(counted("READ"), before);
    }
}

// ---- verify-pin ----------------------------------------------------------------------------

TEST_F(LuxTrustRoutes, VerifyPinTakesTheCardsVerdict) {
    // Each case sets either data or error. An explicit success false is an answer,
    // {"verified":false}, even with code 106 beside it, while code 105 without a success field
    // becomes an error. On the PIN pad reader the PIN of the body is not passed on. A PIN that
    // does not decrypt counts as absent and is not sent to the card as it stands.
    const struct {
        const char* name;
        std::string reader;
        json answer;
        json body;
        std::optional<json> data;
        std::optional<ApiError> error;
        std::optional<json> request;  // the verifyPin call; none: no call
    } cases[] = {
        {"success false is a verdict", "T1", reply({{"success", false}, {"error", {{"error_code", 106}}}}),
         {{"pin", enc("Pin-Vx31")}}, json{{"verified", false}}, {}, json{{"reader_id", "T1"}, {"pin", "Pin-Vx31"}}},
        {"105", "T1", reply({{"error", {{"error_code", 105}}}}), {{"pin", enc("Pin-Vx31")}}, {}, kPinBlocked,
         json{{"reader_id", "T1"}, {"pin", "Pin-Vx31"}}},
        {"PIN pad: field 1 only", "PAD", reply({{"success", true}}), {{"pin", enc("Pin-Vx31")}, {"osDialog", false}},
         json{{"verified", true}}, {}, json{{"reader_id", "PAD"}}},
        {"a plain PIN does not decrypt: absent", "T1", reply({{"success", true}}),
         {{"pin", "Pin-Vx31"}, {"osDialog", false}}, {}, kInvalidInput, {}},
        {"no card without ATR", "NOATR", reply({{"success", true}}), {{"pin", enc("Pin-Vx31")}}, {},
         kCardNotPresent, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_scenario(scenario_with({{kLux + "verifyPin", c.answer}}));
        api().mark_journal();
        const auto before = counted("VERIFY_PIN");
        const auto answer = post(kLR + c.reader + "/verify-pin", c.body);
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
            // A negative verdict counts too: what is counted is that the card gave one, not that
            // the PIN was right.
            EXPECT_EQ(counted("VERIFY_PIN"), before + 1);
        } else {
            // Dereferenced without a check, so a case without data must set an error.
            EXPECT_EQ(error_of(answer), *c.error);
            EXPECT_EQ(counted("VERIFY_PIN"), before);
        }
        const auto calls = journal(kLux + "verifyPin");
        if (c.request) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["request"], *c.request);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

// ---- signing and the bulk PIN -------------------------------------------------------------

TEST_F(LuxTrustRoutes, BulkPinIsSharedWithJcopAndResetHere) {
    // Taken first because other tests of the suite may already have written such lines; only the
    // growth is checked below.
    const std::size_t lines_before = occurrences(output(), "Cached pin: ");
    // The PIN in this request is the one bulk=true puts in the cache; the JCOP request that
    // follows has none of its own.
    const json sign_body = {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="}, {"pin", enc("Pin#2468")}};
    const auto first = post(kLR + "T1/sign?bulk=true", sign_body);
    EXPECT_EQ(data_text(first), R"({"data":""})");
    EXPECT_FALSE(data_of(first).is_null());
    auto signs = journal(kLux + "sign");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0]["request"],
              (json{{"reader_id", "T1"}, {"pin", "Pin#2468"}, {"algorithm", "sha256"}, {"data", "ZGF0YQ=="}}));

    // With no PIN and osDialog false, this body can be signed only with a cached PIN. The same
    // body is sent again after the reset, so the changed result comes from the cache alone.
    const json jcop_body = {{"algorithm", "a"}, {"data", "d"}, {"id", "7"}, {"osDialog", false}};
    api().mark_journal();
    EXPECT_EQ(data_of(post(kJR + "T1/sign", jcop_body)), (json{{"data", "c2ln"}}));
    const auto jcop = journal(kJcop + "sign");
    ASSERT_EQ(jcop.size(), 1u);
    // "Pin#2468" was given to LuxTrust and arrives here in a JCOP call, which is the proof that
    // the cache is shared.
    EXPECT_EQ(jcop[0]["request"],
              (json{{"reader_id", "T1"}, {"pin", "Pin#2468"}, {"algorithm", "a"}, {"data", "d"}, {"id", "7"}}));

    EXPECT_EQ(data_of(get(kL + "/reset-bulk-pin")), json(true));
    api().mark_journal();
    // The reset went through the LuxTrust route and still affects JCOP. With the PIN gone the
    // request is refused before any sign call is made.
    EXPECT_EQ(error_of(post(kJR + "T1/sign", jcop_body)), kInvalidInput);
    EXPECT_TRUE(journal(kJcop + "sign").empty());
    // JCOP writes "Cached pin: true|false" (twice here), LuxTrust none: the
    // lines come out in order, so once JCOP's second is there, all are.
    EXPECT_TRUE(vrk::test::wait_until([&] { return occurrences(output(), "Cached pin: ") >= lines_before + 2; },
                                      std::chrono::seconds(5)));
    const std::string log = output();
    // An exact count, so a line written by the LuxTrust signature would fail it.
    EXPECT_EQ(occurrences(log, "Cached pin: "), lines_before + 2);
    EXPECT_NE(log.find("Cached pin: true"), std::string::npos);
}

TEST_F(LuxTrustRoutes, ACachedPinTheCardRefusesIsDropped) {
    // Has no PIN and rules out the dialog, so it works while a PIN is cached and gives
    // kInvalidInput when none is. This makes it the probe for the state of the cache.
    const json pinless = {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="}, {"osDialog", false}};
    // The two refusals look different to the caller: code 106 is an error, while success false
    // with data is still answered with that data, trimmed. In both cases the cached PIN must be
    // gone afterwards.
    const vrk::test::AnswerCase cases[] = {
        {"106", reply({{"error", {{"error_code", 106}}}}), {}, kInvalidPin},
        {"success false", reply({{"success", false}, {"data", " c2ln "}}), json{{"data", "c2ln"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the default answers, because the previous case left a refusing sign reply in
        // place and the request that caches the PIN has to succeed.
        set_scenario(scenario_with(json::object()));
        ASSERT_EQ(data_of(post(kLR + "T1/sign?bulk=true", {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="},
                                                           {"pin", enc("Pin-Ku55")}})),
                  (json{{"data", ""}}));
        set_scenario(scenario_with({{kLux + "sign", c.answer}}));
        api().mark_journal();
        const auto answer = post(kLR + "T1/sign", pinless);
        if (c.data) {
            EXPECT_EQ(data_of(answer), *c.data);
        } else {
            EXPECT_EQ(error_of(answer), *c.error);
        }
        const auto refused = journal(kLux + "sign");
        // Exactly one call, carrying the cached PIN: the refused signature did reach the card and
        // was not tried again.
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["request"]["pin"], "Pin-Ku55");
        api().mark_journal();
        // The same request as before now fails for lack of a PIN, and no sign call is made, so a
        // refused PIN is not presented to the card a second time.
        EXPECT_EQ(error_of(post(kLR + "T1/sign", pinless)), kInvalidInput);
        EXPECT_TRUE(journal(kLux + "sign").empty());
    }
}

// The files opened in a folder while it lives, by name (inotify: every
// process's opens, the folder itself left out).
class FolderOpens {
public:
    // Non-blocking, so that take() ends when no events are left instead of waiting for more.
    // Problems are reported with ADD_FAILURE because the fatal assertions of GoogleTest cannot be
    // used in a constructor.
    explicit FolderOpens(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) ADD_FAILURE() << "no inotify watch";
    }
    // Closing the descriptor also removes its watch.
    ~FolderOpens() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor; a copy would close it a second time.
    FolderOpens(const FolderOpens&) = delete;
    FolderOpens& operator=(const FolderOpens&) = delete;

    // Returns the opens queued since the watch began or since the last call, and removes them from
    // the queue.
    std::map<std::string, int> take() {
        std::map<std::string, int> opens;
        // Aligned because the bytes are read in place as inotify_event records.
        alignas(inotify_event) char buffer[64 * 1024];
        // A read returns as many whole events as fit. With an empty queue it returns -1, which
        // ends the loop.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // After an overflow events are missing, and a check that a file was not opened
                // could pass wrongly, so the test is made to fail.
                if (event->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "inotify queue overflow";
                // An event for the watched folder itself has no name and a len of 0.
                if (event->len > 0) ++opens[event->name];
                // Records vary in length: the fixed part is followed by len bytes that hold the
                // name and its padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_;
};

// A signature with the cached PIN opens the usage-count file once and no key
// file: the device key and its certificate are read once and held.
// A rotation between signatures is in the next signature's count at once.
TEST_F(LuxTrustRoutes, ASignatureOpensTheCountFileOnceAndNoKeyFile) {
    const json pinless = {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="}, {"osDialog", false}};
    ASSERT_EQ(data_of(post(kLR + "T1/sign?bulk=true", {{"algorithm", "sha256"}, {"data", "ZGF0YQ=="},
                                                       {"pin", enc("Pin#2468")}})),
              (json{{"data", ""}}));
    // A second signature before the watch starts, this time with the cached PIN, so that whatever
    // is read on first use has been read by then.
    ASSERT_EQ(data_of(post(kLR + "T1/sign?bulk=true", pinless)), (json{{"data", ""}}));
    const auto before = counted("SIGN");

    constexpr int kSignatures = 4;
    std::vector<vrk::test::HttpAnswer> answers;
    std::map<std::string, int> opens;
    {
        // The watch sees the opens of this test process as well, so nothing but the signatures may
        // run inside this block. The answers are collected here and checked after it, because
        // checking them uses the device's public key.
        FolderOpens watch(api().folder());
        for (int i = 0; i < kSignatures; ++i) answers.push_back(post(kLR + "T1/sign?bulk=true", pinless));
        opens = watch.take();
    }
    for (const auto& answer : answers) EXPECT_EQ(data_of(answer), (json{{"data", ""}}));
    EXPECT_EQ(counted("SIGN"), before + kSignatures);
    // One open per signature, so four for the four signatures.
    EXPECT_EQ(opens["ds-txs.json"], kSignatures);
    for (const char* name : {"device.priv", "device.pub", "device_der.priv", "device_der.pub", "device_x509_der.pub"})
        EXPECT_EQ(opens.count(name), 0u) << name << " opened " << opens[name] << " times";

    ASSERT_EQ(get("/device-key-rotate").status, 200);
    // Read after the rotation, so it is the new certificate. Finding it in the count record below
    // shows that the copy held in memory was replaced and did not wait for a restart.
    const std::string certificate = vrk::test::read_text(api().folder() / "device_x509_der.pub");
    const auto after_rotation = post(kLR + "T1/sign?bulk=true", pinless);
    EXPECT_EQ(data_of(after_rotation), (json{{"data", ""}}));  // verified with the new "device.pub"
    const json record = json::parse(vrk::test::read_text(api().folder() / "ds-txs.json"));
    EXPECT_EQ(record["certificate"], certificate);
    EXPECT_EQ(counted("SIGN"), before + kSignatures + 1);
}

TEST_F(LuxTrustRoutes, SigningRoadsAndTheirCards) {
    // "YWJ" has three characters where base64 works in groups of four, so sign_raw refuses it
    // before even asking for the readers. A missing ATR and an unknown reader are found only after
    // getReaders. The PIN pad case looks up the readers twice before it signs.
    const struct {
        const char* name;
        std::string path;
        json body;
        std::optional<ApiError> error;
        std::vector<std::string> calls;
    } cases[] = {
        {"card without ATR", "NOATR/sign", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin-Vx31")}},
         kCardNotPresent, {kGetReaders}},
        {"unknown reader", "nope/sign", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin-Vx31")}}, kReaderError,
         {kGetReaders}},
        {"sign_raw: not base64", "T1/sign_raw", {{"algorithm", "sha256"}, {"data", "YWJ"}}, kDecodingError, {}},
        {"PIN pad sends no PIN", "PAD/sign", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin-Vx31")}}, {},
         {kGetReaders, kGetReaders, kLux + "sign"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api().mark_journal();
        const auto answer = post(kLR + c.path, c.body);
        if (c.error) {
            EXPECT_EQ(error_of(answer), *c.error);
        } else {
            EXPECT_EQ(data_of(answer), (json{{"data", ""}}));
        }
        EXPECT_EQ(methods_of(journal()), c.calls);
    }
    // The journal still holds the calls of the last case, so the PIN pad case must stay at the end
    // of the table. Its body had a PIN, and the request must not contain one.
    const auto pad = journal(kLux + "sign");
    ASSERT_EQ(pad.size(), 1u);
    EXPECT_EQ(pad[0]["request"], (json{{"reader_id", "PAD"}, {"algorithm", "a"}, {"data", "d"}}));
}

// ---- authenticate --------------------------------------------------------------------------

TEST_F(LuxTrustRoutes, AuthenticateSendsFourFieldsAndTrimsTheAnswer) {
    const auto before = counted("AUTHENTICATE");
    // The "id" in this body must not reach the card: the request compared below has four fields,
    // without it. The scripted answer " YXV0aA==\n" must come back trimmed.
    const auto answer = post(kLR + "T1/authenticate",
                             {{"algorithm", "sha256"}, {"data", "Y2hhbA=="}, {"pin", enc("Pin-Vx31")}, {"id", "9"}});
    EXPECT_EQ(data_of(answer), (json{{"data", "YXV0aA=="}}));
    EXPECT_EQ(counted("AUTHENTICATE"), before + 1);
    const auto calls = journal(kLux + "authenticate");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"],
              (json{{"reader_id", "T1"}, {"pin", "Pin-Vx31"}, {"algorithm", "sha256"}, {"data", "Y2hhbA=="}}));

    set_scenario(scenario_with({{kLux + "authenticate", reply({{"error", {{"error_code", 105}}}})}}));
    EXPECT_EQ(error_of(post(kLR + "T1/authenticate", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin-Vx31")}})),
              kPinBlocked);
    // The scenario still answers code 105, so a card call would have given kPinBlocked. Getting
    // kInvalidInput shows that a request without a PIN is refused before the card is asked.
    EXPECT_EQ(error_of(post(kLR + "T1/authenticate", {{"algorithm", "a"}, {"data", "d"}, {"osDialog", false}})),
              kInvalidInput);
}

TEST_F(LuxTrustRoutes, NoLogLineHoldsAPin) {
    post(kLR + "T1/sign?bulk=true", {{"algorithm", "a"}, {"data", "d"}, {"pin", enc("Pin#2468")}});
    post(kLR + "T1/verify-pin", {{"pin", enc("Pin-Vx31")}});
    // Makes sure that the log has reached the second request; otherwise the search below could
    // pass on a log that is still too short.
    ASSERT_TRUE(logged("post_verify_pin"));
    // "Pin-Ku55" is not sent in this test but in the one about the refused cached PIN.
    vrk::test::expect_no_secret(output(), {"Pin#2468", "Pin-Vx31", "Pin-Ku55"});
}

}  // namespace
