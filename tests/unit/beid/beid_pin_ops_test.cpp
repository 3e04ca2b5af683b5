// The Belgian eID PIN operations of both generations: the reply rule shared by
// verifyPin, sign and authenticate, and the calls against the card-access
// simulator (what goes on the wire, what comes back).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "modules/mod_beid/beid_pin_card.hpp"
#include "support/run_awaitable.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mb = vrk::modules::mod_beid;
namespace frames = vrk::modules::frames;
using vrk::Result;
using vrk::VRKError;
using nlohmann::json;

// Runs a coroutine to its end and returns its result. The value travels inside an optional, which
// can start out empty, so T itself needs no default constructor.
template <class T>
T run(boost::asio::awaitable<T> task) {
    // The lambda takes the task as a parameter, not as a capture: parameters are moved into the
    // coroutine's own frame, while captures would live in the lambda object.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return *vrk::test::run_awaitable(wrapped(std::move(task)));
}

// Turns a result into one string, so that a table can list errors, booleans and texts in a single
// column. An absent text gives "no text" and an empty one "text []", which keeps the two apart.
template <class T>
std::string text_of(const Result<T>& r) {
    if (!r) return std::string("error ") + std::string(vrk::name(r.error()));
    if constexpr (std::is_same_v<T, bool>) {
        return *r ? "true" : "false";
    } else {
        return r->has_value() ? "text [" + **r + "]" : "no text";
    }
}

// A reply in the simulator's JSON form, built into the message of type Reply.
template <class Reply>
Reply reply_of(const json& j) {
    // A field is set only when the JSON has it. The reply rule depends on presence, so an absent
    // success must not turn into false.
    Reply reply;
    if (j.contains("success")) reply.mutable_success()->set_value(j.at("success").get<bool>());
    if (j.contains("data")) reply.mutable_data()->set_value(j.at("data").get<std::string>());
    if (j.contains("error")) {
        // This call already marks the error as present, so an empty error object gives an error
        // without a code, which is a case of its own in the table.
        auto* error = reply.mutable_error();
        const json& e = j.at("error");
        if (e.contains("error_code")) error->mutable_error_code()->set_value(e.at("error_code").get<int>());
        if (e.contains("success")) error->mutable_success()->set_value(e.at("success").get<bool>());
    }
    return reply;
}

// One card reply with what each operation makes of it. The refused flag matters to signing, where
// it decides whether a cached PIN may stay.
struct ReplyCase {
    json reply;
    std::string verified;  // what verifyPin makes of it
    std::string text;      // what sign and authenticate make of it
    bool refused;          // whether the PIN counts as refused by the card
};

// The rule behind the rows: success decides whenever it is present; otherwise codes 103 to 106 are
// PIN answers, and anything else, including data alone, is ReaderError. A PIN counts as refused on
// success false and on those four codes. Texts lose the blanks at both ends, the no-break space
// too, but keep inner ones. A test below also uses a row's position, even or odd, to choose
// whether a PIN is sent.
const ReplyCase kReplies[] = {
    {{{"success", true}}, "true", "no text", false},
    {{{"success", false}}, "false", "no text", true},
    {{{"success", true}, {"data", " c2ln\n"}}, "true", "text [c2ln]", false},
    {{{"success", false}, {"data", "\u00a0a b\t"}}, "false", "text [a b]", true},
    {{{"success", true}, {"data", " \n"}}, "true", "text []", false},
    // `success` decides whatever `error` says.
    {{{"success", true}, {"error", {{"error_code", 106}}}}, "true", "no text", false},
    {{{"success", false}, {"error", {{"error_code", 105}}}}, "false", "no text", true},
    {{{"error", {{"error_code", 103}}}}, "error InvalidPin2RetriesRemaining", "error InvalidPin2RetriesRemaining",
     true},
    {{{"error", {{"error_code", 104}}}}, "error InvalidPin1RetriesRemaining", "error InvalidPin1RetriesRemaining",
     true},
    {{{"error", {{"error_code", 105}}}}, "error PinBlockedError", "error PinBlockedError", true},
    {{{"error", {{"error_code", 106}}}}, "error InvalidPinError", "error InvalidPinError", true},
    // Not the general code table: 101 and 102 are no PIN answers here.
    {{{"error", {{"error_code", 101}}}}, "error ReaderError", "error ReaderError", false},
    {{{"error", {{"error_code", 102}}}}, "error ReaderError", "error ReaderError", false},
    {{{"error", {{"error_code", 107}}}}, "error ReaderError", "error ReaderError", false},
    {{{"error", {{"error_code", 0}}}}, "error ReaderError", "error ReaderError", false},
    {{{"error", json::object()}}, "error ReaderError", "error ReaderError", false},
    {{{"error", {{"success", true}}}}, "error ReaderError", "error ReaderError", false},
    {{{"data", "x"}}, "error ReaderError", "error ReaderError", false},
    {json::object(), "error ReaderError", "error ReaderError", false},
};

// decltype of a method constant may carry const or a reference, which has to go before the nested
// Reply type can be named.
template <class Method>
using ReplyOf = typename std::remove_cvref_t<Method>::Reply;
// The reply types come from the generation's own method table, so the same test body builds the
// right message for either generation.
template <class G>
using VerifyReply = ReplyOf<decltype(G::M::verifyPin)>;
template <class G>
using SignReply = ReplyOf<decltype(G::M::sign)>;
template <class G>
using AuthReply = ReplyOf<decltype(G::M::authenticate)>;

// The helper row of verifyPin on reader "R8".
template <class G>
boost::asio::awaitable<Result<bool>> verify_pin_helper(std::string target, const vrk::core::SecretString* pin) {
    // A null pin means that no PIN is sent. The secret is passed by pointer, so the callers keep
    // it alive until the awaitable has been run.
    return frames::card_read<mb::kVerifyPinHelper<G>>(std::move(target), "R8", pin);
}

// Runs each test once per generation. The base class depends on the type parameter, so the tests
// reach its members through this->.
template <class G>
class BeidPinOps : public ::testing::Test {
protected:
    // A new simulator with its own folder (the previous one stops).
    void start(const json& scenario) {
        // The order matters: the old process stops before its folder is replaced, and the scenario
        // file is written before the new process starts and is told where to find it.
        sim_.reset();
        dir_ = std::make_unique<vrk::test::TempDir>();
        vrk::test::write_text(*dir_ / "scenario.json", scenario.dump());
        sim_ = std::make_unique<vrk::test::SimProcess>(
            *dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (*dir_ / "scenario.json").string()},
                                                      {"VRK_SIM_JOURNAL", (*dir_ / "journal.jsonl").string()}});
        // The address below is built only once the simulator listens. ASSERT_TRUE returns from the
        // function on failure, which is why start returns void.
        ASSERT_TRUE(sim_->wait_listening());
        target_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }

    // The full gRPC path, as both the scenario and the journal spell it. An empty method gives the
    // service's prefix, ending in a slash, which the last test uses to pick out card calls.
    static std::string path(const char* method) { return "/" + std::string(G::kService) + "/" + method; }

    // Reads the calls made since the last start, since each start has a new folder. If no journal
    // was written the stream fails to open and the list is empty, so a test for no calls works
    // either way.
    std::vector<json> calls() {
        std::ifstream in(*dir_ / "journal.jsonl");
        std::vector<json> out;
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    std::unique_ptr<vrk::test::TempDir> dir_;
    std::unique_ptr<vrk::test::SimProcess> sim_;
    std::string target_;
};

using Generations = ::testing::Types<mb::Beid17, mb::Beid18>;
TYPED_TEST_SUITE(BeidPinOps, Generations);

// Needs no simulator: the replies are built in memory and given straight to the rule.
TYPED_TEST(BeidPinOps, ReplyRuleOfTheThreeCalls) {
    using G = TypeParam;
    for (const auto& c : kReplies) {
        SCOPED_TRACE(c.reply.dump());
        EXPECT_EQ(text_of(frames::reply_answer<mb::kVerifyPinHelper<G>>(reply_of<VerifyReply<G>>(c.reply))),
                  c.verified);
        // Only signing passes through sign_answer, which adds to the text whether the card refused
        // the PIN.
        const auto signature =
            frames::sign_answer(frames::reply_answer<mb::kSignHelper<G>>(reply_of<SignReply<G>>(c.reply)));
        EXPECT_EQ(text_of(signature.signature), c.text);
        EXPECT_EQ(text_of(frames::reply_answer<mb::kAuthHelper<G>>(reply_of<AuthReply<G>>(c.reply))), c.text);
        EXPECT_EQ(signature.pin_refused, c.refused);
    }
}

TYPED_TEST(BeidPinOps, VerifyPinHelperSendsReaderAndPinAndReadsTheReply) {
    using G = TypeParam;
    json by_call = json::array();
    // The simulator gives these replies out one per call, in order, so call number i has to go
    // with row i of the table.
    for (const auto& c : kReplies) by_call.push_back({{"reply", c.reply}});
    this->start({{"methods", {{this->path("verifyPin"), {{"by_call", by_call}}}}}});

    const vrk::core::SecretString pin("1234");
    for (std::size_t i = 0; i < std::size(kReplies); ++i) {
        SCOPED_TRACE(kReplies[i].reply.dump());
        // Alternates calls with and without a PIN, so that both request forms appear in one run.
        // The expected answer comes from the reply alone.
        const bool with_pin = i % 2 == 0;
        EXPECT_EQ(text_of(run(verify_pin_helper<G>(this->target_, with_pin ? &pin : nullptr))), kReplies[i].verified);
    }
    const auto calls = this->calls();
    // Exactly one call per row: an error reply must not lead to a second attempt, which would also
    // shift the replies of the later rows.
    ASSERT_EQ(calls.size(), std::size(kReplies));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].at("method"), this->path("verifyPin"));
        // field 1 "R8", field 2 "1234" only when a PIN was given
        EXPECT_EQ(calls[i].at("request_hex"), i % 2 == 0 ? "0a040a02523812060a0431323334" : "0a040a025238");
    }
}

TYPED_TEST(BeidPinOps, ACallThatFailsIsSandboxConnectionError) {
    using G = TypeParam;
    // The first call reaches a server that answers with a failing status; the second goes to a
    // port where no simulator was started. Both must give the same error.
    this->start({{"methods", {{this->path("verifyPin"), {{"status", {{"code", "UNAVAILABLE"}}}}}}}});
    const vrk::core::SecretString pin("1234");
    EXPECT_EQ(text_of(run(verify_pin_helper<G>(this->target_, &pin))), "error SandboxConnectionError");
    EXPECT_EQ(text_of(run(verify_pin_helper<G>("http://127.0.0.1:1", &pin))), "error SandboxConnectionError");
}

TYPED_TEST(BeidPinOps, SignAndAuthHelpersSendTheRequestAsPreparedAndTrimTheAnswer) {
    using G = TypeParam;
    this->start({{"methods",
                  {{this->path("sign"), {{"by_call", {{{"reply", {{"success", true}, {"data", " c2ln\n"}}}},
                                                      {{"reply", {{"error", {{"error_code", 104}}}}}}}}}},
                   {this->path("authenticate"), {{"reply", {{"success", true}}}}}}}});

    vrk::gen_api::SignRequest sign;
    sign.pin = "1234";
    sign.algorithm = "sha3_256";
    sign.data = "AAAA";
    sign.os_dialog = true;
    sign.timeout = 30;
    sign.id = "d";
    sign.tx_id = "t";
    sign.language = "fr";
    // Sends the same prepared request each time it is called; the simulator answers the first call
    // with a signature and the second with error 104.
    auto sign_helper = [&] {
        return frames::sign_answer(run(frames::card_read<mb::kSignHelper<G>>(this->target_, "R8", sign))).signature;
    };
    EXPECT_EQ(text_of(sign_helper()), "text [c2ln]");
    EXPECT_EQ(text_of(sign_helper()), "error InvalidPin1RetriesRemaining");

    vrk::gen_api::AuthenticationRequest auth;
    auth.algorithm = " SHA256 ";  // the helper translates nothing
    auth.data = "x";
    auth.os_dialog = false;
    auth.id = "d";
    // Success without data is no error; the result is an absent text.
    EXPECT_EQ(text_of(run(frames::card_read<mb::kAuthHelper<G>>(this->target_, "R8", auth))), "no text");

    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 3u);
    // 1 "R8", 2 "1234", 3 "sha3_256", 4 "AAAA", 5 "t", 6 "fr"; nothing of id, osDialog, timeout
    const std::string signed_request =
        "0a040a02523812060a04313233341a0a0a08736861335f32353622060a04414141412a030a017432040a026672";
    EXPECT_EQ(calls[0].at("method"), this->path("sign"));
    EXPECT_EQ(calls[0].at("request_hex"), signed_request);
    // The second request equals the first, so nothing from the first answer finds its way into the
    // next call.
    EXPECT_EQ(calls[1].at("request_hex"), signed_request);
    EXPECT_EQ(calls[2].at("method"), this->path("authenticate"));
    // Field 2 is missing because there is no PIN. Field 3 holds 8 bytes that begin and end with
    // 20, so the blanks around SHA256 are sent as they were given.
    EXPECT_EQ(calls[2].at("request_hex"), "0a040a0252381a0a0a08205348413235362022030a0178");
}

// ---- the entry operations ---------------------------------------------------------

constexpr const char* kPinDialog = "/userinterface.G_UserInterface_Service/openPinDialog";
// Both generations' tests use this one card, so it is the type parameter, and not the card, that
// decides which service is called.
const char* const kAtr18 = "3B7F96000080318065B085040120120FFF829000";

// The request bytes of StringValue fields (tag, text) in order.
std::string wire(const std::vector<std::pair<int, std::string>>& fields) {
    static const char* hex = "0123456789abcdef";
    std::string bytes;
    for (const auto& [tag, text] : fields) {
        // A protobuf tag byte is the field number shifted by 3, plus wire type 2 for
        // length-delimited data: field 1 gives 0a, field 2 gives 12. The outer length adds 2 for
        // the inner tag and length bytes, so (1, "R8") becomes 0a 04 0a 02 52 38. Lengths take a
        // single byte here, which holds for texts of up to 125 bytes.
        bytes += static_cast<char>(tag << 3 | 2);
        bytes += static_cast<char>(text.size() + 2);
        bytes += '\x0a';
        bytes += static_cast<char>(text.size());
        bytes += text;
    }
    std::string out;
    // Must be unsigned: a negative char shifted right would index before the start of the digit
    // table.
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Two readers that differ only in the PIN pad: R8 has none, so a PIN must come from elsewhere, and
// on P8 the PIN is entered at the reader.
json readers() {
    return json::array({{{"id", "R8"}, {"pinpad", false}, {"card", {{"atr", kAtr18}}}},
                        {{"id", "P8"}, {"pinpad", true}, {"card", {{"atr", kAtr18}}}}});
}

// The newer generation's expected name comes from the module's own mapping. The tests therefore
// check that the mapping is applied there and not for the older one, but not what it maps to.
template <class G>
std::string mapped(const std::string& algorithm) {
    return std::is_same_v<G, mb::Beid18> ? mb::beidv18::map_hash_algorithm(algorithm) : algorithm;
}

// Gives the table and the failure messages readable names. The last return is for a value outside
// the enumeration.
const char* action_name(frames::CacheAction a) {
    switch (a) {
        case frames::CacheAction::replace: return "replace";
        case frames::CacheAction::empty: return "empty";
        case frames::CacheAction::leave: return "leave";
    }
    return "?";
}

// Checks the whole signing path: find the reader, choose a PIN, call the card, decide about the
// cache. A pad reader takes no PIN; otherwise the body PIN comes first, then the cached one, then
// the dialog unless osDialog is false. On success, a PIN is kept if it came from the cache or the
// request is bulk, and otherwise the cache is emptied. On a refusal, only a refused cached PIN
// empties it; other failures leave it alone.
TYPED_TEST(BeidPinOps, SignChoosesThePinAndTellsWhatToKeep) {
    using G = TypeParam;
    using Opt = std::optional<std::string>;
    const json ok = {{"success", true}, {"data", " c2ln\n"}};
    const json refused = {{"success", false}};
    const json wrong_pin = {{"error", {{"error_code", 106}}}};
    const json reader_error = {{"error", {{"error_code", 101}}}};
    const struct {
        const char* name;
        std::string reader;
        Opt pin;
        std::optional<bool> os_dialog;
        Opt cached;
        std::optional<bool> bulk;
        json reply;        // of sign
        json dialog;       // openPinDialog's reply; null: the dialog must not be asked
        std::string out;   // the signature or the error
        std::string cache; // the cache action
        Opt keep;          // the PIN kept on "replace"
        Opt sent;          // field 2 of the sign call; "-": no sign call
    } cases[] = {
        {"pad drops the body PIN", "P8", "1234", false, "9999", true, ok, nullptr, "text [c2ln]", "empty", {}, {}},
        {"body PIN, not bulk", "R8", "1234", false, "9999", {}, ok, nullptr, "text [c2ln]", "empty", {}, "1234"},
        {"body PIN, bulk", "R8", "1234", false, {}, true, ok, nullptr, "text [c2ln]", "replace", "1234", "1234"},
        {"cached PIN whatever the flag", "R8", {}, false, "9999", {}, ok, nullptr, "text [c2ln]", "replace", "9999",
         "9999"},
        {"no PIN, osDialog false", "R8", {}, false, {}, true, ok, nullptr, "error InvalidInput", "leave", {}, "-"},
        {"dialog, bulk", "R8", {}, {}, {}, true, ok, {{"input_response", "4321"}}, "text [c2ln]", "replace", "4321",
         "4321"},
        {"dialog, not bulk", "R8", {}, true, {}, false, ok, {{"input_response", "4321"}}, "text [c2ln]", "empty", {},
         "4321"},
        {"dialog without text", "R8", {}, {}, {}, true, ok, json::object(), "text [c2ln]", "empty", {}, {}},
        // A PIN the card refused is never kept; a refused cached PIN empties the cache.
        {"success false, bulk body PIN", "R8", "1234", false, {}, true, refused, nullptr, "no text", "leave", {},
         "1234"},
        {"success false, cached PIN", "R8", {}, false, "9999", {}, refused, nullptr, "no text", "empty", {}, "9999"},
        {"wrong cached PIN", "R8", {}, false, "9999", {}, wrong_pin, nullptr, "error InvalidPinError", "empty", {},
         "9999"},
        {"wrong body PIN", "R8", "1234", false, "9999", true, wrong_pin, nullptr, "error InvalidPinError", "leave",
         {}, "1234"},
        {"reader error, cached PIN", "R8", {}, false, "9999", {}, reader_error, nullptr, "error ReaderError", "leave",
         {}, "9999"},
        {"unknown reader", "X", "1234", false, {}, true, ok, nullptr, "error ReaderNotFound", "leave", {}, "-"},
    };
    // A new simulator for each case, so that the journal holds the calls of that case only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json methods = {{this->path("sign"), {{"reply", c.reply}}}};
        // The dialog's reply is scripted only where the dialog is expected; the list of called
        // methods below proves that it was not asked elsewhere.
        if (!c.dialog.is_null()) methods[kPinDialog] = {{"reply", c.dialog}};
        this->start({{"readers", readers()}, {"methods", methods}});

        vrk::gen_api::SignRequest request;
        request.pin = c.pin;
        request.algorithm = "sha256";
        request.data = "AAAA";
        request.os_dialog = c.os_dialog;
        request.timeout = 42;
        std::optional<vrk::core::SecretString> cached;
        // Made anew for each case, because sign takes the cached secret over by move.
        if (c.cached) cached.emplace(*c.cached);
        // Runs as Windows because the dialog cases need it: on Linux the same choice ends in
        // DialogNotImplemented, as the last test shows.
        auto out = run(mb::sign<G>(request, c.reader, this->target_,
                                   frames::PinPlatform{vrk::gen_api::PlatformKind::Windows, "prod"},
                                   std::move(cached), c.bulk));
        EXPECT_EQ(text_of(out.result), c.out);
        EXPECT_EQ(action_name(out.cache.action), c.cache);
        // Compares optionals, so a PIN handed back with "empty" or "leave" would fail, not only a
        // wrong one with "replace".
        EXPECT_EQ(out.cache.pin ? Opt(std::string(out.cache.pin->view())) : Opt(), c.keep);

        std::vector<std::string> methods_called;
        std::string sign_request;
        for (const auto& call : this->calls()) {
            const std::string m = call.at("method");
            // Keeps what follows the last slash, so the order of calls can be compared without the
            // service names, which differ between the generations.
            methods_called.push_back(m.substr(m.rfind('/') + 1));
            if (m == this->path("sign")) sign_request = call.at("request_hex");
        }
        // The readers are asked for first in every case, even when the reader is unknown or no PIN
        // can be found.
        std::vector<std::string> expected_methods{"getReaders"};
        if (!c.dialog.is_null()) expected_methods.push_back("openPinDialog");
        // An absent value and "-" mean different things here: absent is a sign call without field
        // 2, while "-" is no sign call at all.
        if (c.sent != "-") expected_methods.push_back("sign");
        EXPECT_EQ(methods_called, expected_methods);
        if (c.sent != "-") {
            // The expected request holds reader, PIN if there is one, algorithm and data. The
            // timeout and osDialog set above are not among them, so sending either would fail the
            // comparison.
            std::vector<std::pair<int, std::string>> fields{{1, c.reader}};
            if (c.sent) fields.push_back({2, *c.sent});
            fields.push_back({3, mapped<G>("sha256")});
            fields.push_back({4, "AAAA"});
            EXPECT_EQ(sign_request, wire(fields));
        }
    }
}

TYPED_TEST(BeidPinOps, EntryOperationsRefuseBadInputBeforeAnyCall) {
    using G = TypeParam;
    // The readers are there and usable, so a refusal cannot come from the reader lookup.
    this->start({{"readers", readers()}});
    const frames::PinPlatform ctx{vrk::gen_api::PlatformKind::Windows, "prod"};
    // Starts from a request that would pass and lets the caller spoil one thing, so each
    // InvalidInput has a single cause.
    auto sign_with = [&](auto change, std::string reader = "R8") {
        vrk::gen_api::SignRequest r;
        r.pin = "1234";
        r.algorithm = "sha256";
        r.data = "AAAA";
        change(r);
        return text_of(run(mb::sign<G>(r, reader, this->target_, ctx, std::nullopt, true)).result);
    };
    using SR = vrk::gen_api::SignRequest;
    // PINs of 3 and of 1001 characters are refused, though 4 characters pass elsewhere; timeouts
    // of 9 and 301 are refused, though 42 passes in the table above.
    EXPECT_EQ(sign_with([](SR& r) { r.pin = "123"; }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR& r) { r.pin = std::string(1001, '1'); }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR& r) { r.timeout = 301; }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR& r) { r.timeout = 9; }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR& r) { r.tx_id = ""; }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR& r) { r.algorithm = ""; }), "error InvalidInput");
    EXPECT_EQ(sign_with([](SR&) {}, ""), "error InvalidInput");

    vrk::gen_api::VerifyPinRequest v;
    v.pin = "";
    // P8 has a pad, where a body PIN would be dropped, yet an empty one is still refused: the
    // input is checked before the reader is looked up.
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "P8", this->target_, ctx)).result), "error InvalidInput");
    v.pin.reset();
    v.timeout = 5;
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "P8", this->target_, ctx)).result), "error InvalidInput");

    vrk::gen_api::AuthenticationRequest a;
    a.algorithm = "SHA256";
    a.data = "x";
    a.timeout = 5;
    EXPECT_EQ(text_of(run(mb::authenticate<G>(a, "R8", this->target_, ctx))), "error InvalidInput");
    // Clears the bad timeout, so that the empty reader name is the only thing left to refuse.
    a.timeout.reset();
    EXPECT_EQ(text_of(run(mb::authenticate<G>(a, "", this->target_, ctx))), "error InvalidInput");
    // Not even getReaders was called, so these checks need no card service.
    EXPECT_TRUE(this->calls().empty());
}

TYPED_TEST(BeidPinOps, VerifyAndAuthenticateChooseThePinWithoutTheCache) {
    using G = TypeParam;
    // One simulator serves the whole test, so the journal collects the calls of all the steps
    // below in order. The verifyPin reply has both success false and a code; success decides, so
    // the answer is "false" and not an error.
    this->start({{"readers", readers()},
                 {"methods",
                  {{this->path("verifyPin"), {{"reply", {{"success", false}, {"error", {{"error_code", 105}}}}}}},
                   {this->path("authenticate"), {{"reply", {{"success", true}}}}},
                   {kPinDialog, {{"reply", {{"input_response", "4321"}}}}}}}});
    const frames::PinPlatform windows{vrk::gen_api::PlatformKind::Windows, "prod"};
    // The underscore is needed because some compilers predefine linux as a macro.
    const frames::PinPlatform linux_{vrk::gen_api::PlatformKind::Linux, "prod"};

    vrk::gen_api::VerifyPinRequest v;
    v.pin = "1234";
    v.os_dialog = false;
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "R8", this->target_, windows)).result), "false");
    // The same request with its body PIN on the pad reader: the expected call below has only field
    // 1, so the PIN was dropped.
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "P8", this->target_, windows)).result), "false");
    v.pin.reset();
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "R8", this->target_, windows)).result), "error InvalidInput");
    // An absent osDialog allows the dialog, just as true does. The two calls below differ only in
    // the platform.
    v.os_dialog.reset();
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "R8", this->target_, linux_)).result), "error DialogNotImplemented");
    EXPECT_EQ(text_of(run(mb::verify_pin<G>(v, "R8", this->target_, windows)).result), "false");

    vrk::gen_api::AuthenticationRequest a;
    a.algorithm = "SHA256";
    a.data = "x";
    a.os_dialog = false;
    EXPECT_EQ(text_of(run(mb::authenticate<G>(a, "R8", this->target_, windows))), "error InvalidInput");
    a.pin = "1234";
    EXPECT_EQ(text_of(run(mb::authenticate<G>(a, "R8", this->target_, windows))), "no text");

    std::vector<std::string> got;
    for (const auto& call : this->calls()) {
        const std::string m = call.at("method");
        const std::string name = m.substr(m.rfind('/') + 1);
        // Card calls are recorded with their request bytes, the others by name only, since just
        // the card requests must show which PIN was chosen.
        const bool card = m.starts_with(this->path(""));
        got.push_back(card ? name + " " + std::string(call.at("request_hex")) : name);
    }
    const std::vector<std::string> expected{
        "getReaders", "verifyPin " + wire({{1, "R8"}, {2, "1234"}}),
        "getReaders", "verifyPin " + wire({{1, "P8"}}),
        "getReaders",  // osDialog false: no dialog, no call
        "getReaders",  // Linux: no dialog service
        "getReaders", "openPinDialog", "verifyPin " + wire({{1, "R8"}, {2, "4321"}}),
        "getReaders",  // authenticate without PIN, osDialog false
        "getReaders", "authenticate " + wire({{1, "R8"}, {2, "1234"}, {3, mapped<G>("SHA256")}, {4, "x"}}),
    };
    // One comparison covers the order, the number and the content of the calls, so a dialog or
    // card call too many fails as surely as a wrong PIN.
    EXPECT_EQ(got, expected);
}

}  // namespace
