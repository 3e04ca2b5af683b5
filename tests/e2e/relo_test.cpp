// The remote-loading routes of the real vrk-api against the card-access
// simulator: what each route sends (request bytes from the journal), what it
// answers, the required-element checks before the lookup, the lookup's errors,
// and that no connection to the card-access service outlives its call.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/tcp_sockets.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
namespace fs = std::filesystem;

// A route path is B, a reader id, a slash and an operation, as in B + "R1/atr". kService and
// kGetReaders are gRPC method paths as the journal records them, which lets the tests tell a card
// operation from the reader lookup made before it.
const std::string B = "/v3/modules/remoteloading/apps/hsm/readers/";
const std::string kService = "/remoteloading.G_RemoteLoading_Service/";
const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";
const std::string kAtr = "3B6800000073C84013009000";
constexpr const char* kR1 = "0a040a025231";  // request tag 1: "R1"


// The simulator builds the method's protobuf answer from the object under "reply" and sends it
// with gRPC status OK.
json reply(const json& r) { return {{"reply", r}}; }
// An answer with gRPC status OK that carries an error block and no data. The routes do not turn
// that block into an API error: they leave the absent field out, answer an empty list or, for
// close-session, still say closed.
json error_only() { return reply({{"error", {{"success", false}, {"error_code", 5}, {"error_description", "no"}}}}); }

// Three readers, one for each outcome of the lookup: R1 passes, EMPTY has no card at all and gives
// a reader error, and NOATR has a card without an ATR and gives "no card". The default argument
// leaves the methods empty, so a test lists just those it calls.
json scenario(json methods = json::object()) {
    return {{"readers", json::array({
                            {{"id", "R1"}, {"name", "Reader One"}, {"card", {{"atr", kAtr}}}},
                            {{"id", "EMPTY"}, {"name", "Empty reader"}},
                            {{"id", "NOATR"}, {"name", "Card without ATR"}, {"card", json::object()}},
                        })},
            {"methods", std::move(methods)}};
}

// Every method answers something harmless.
json all_methods() {
    json methods = json::object();
    // These are the camel-case twins of kOps and must stay in step with it: the simulator answers
    // UNIMPLEMENTED for a method that its scenario does not list.
    for (const char* m : {"openSession", "closeSession", "cardPresent", "atr", "ccidFeatures", "ccid", "command",
                          "commands", "apdu", "apdus"})
        methods[kService + m] = reply(json::object());
    return methods;
}

// Route spelling of the operations. Tests that loop over this list also derive their expected call
// counts from its size, so a new route is counted without further edits.
const std::vector<std::string> kOps = {"open-session", "close-session", "card-present", "atr", "ccid-features",
                                       "ccid", "command", "commands", "apdu", "apdus"};

// A body each route accepts.
json good_body(const std::string& op) {
    // The four operations below refuse an empty object, so each gets the least it accepts. For
    // apdus that is one empty element, since an empty array is refused there, while commands takes
    // an empty array.
    if (op == "ccid") return {{"feature", 1}};
    if (op == "commands") return {{"tx", json::array({"00"})}};
    if (op == "apdu") return {{"apdu", json::object()}};
    if (op == "apdus") return {{"apdu", json::array({json::object()})}};
    return json::object();
}

class ReloRoutes : public vrk::test::ApiWithSimulator {
protected:
    // The API and the simulator are started once for the whole suite. A test that needs other
    // answers replaces the scenario while both keep running.
    static void SetUpTestSuite() { start({.scenario = scenario(all_methods())}); }

    // The request bytes of this test's calls of one method.
    static std::vector<std::string> sent(const std::string& method) {
        // The hex strings come in journal order, so comparing the whole vector checks the number
        // of calls and their order as well as their bytes.
        std::vector<std::string> out;
        for (const auto& line : journal(kService + method)) out.push_back(line["request_hex"].get<std::string>());
        return out;
    }
    static std::size_t calls_to_service() {
        // Counts by service prefix, so the getReaders lookups, which belong to another service,
        // are left out.
        std::size_t n = 0;
        for (const auto& line : journal())
            if (line["method"].get<std::string>().starts_with(kService)) ++n;
        return n;
    }
};

TEST_F(ReloRoutes, OpenSessionSendsTheTimeoutAndAnswersTheTrimmedId) {
    // The answer holds both an error block and a session id. The id wins: the error is ignored and
    // the id is trimmed from " abc\n" to "abc".
    set_scenario(scenario({{kService + "openSession",
                            reply({{"error", {{"success", false}, {"error_code", 3}}}, {"session_id", " abc\n"}})}}));
    EXPECT_EQ(data_of(post(B + "R1/open-session", {{"timeout", 30}, {"x", 1}})), json({{"sessionId", "abc"}}));
    EXPECT_EQ(data_of(post(B + "R1/open-session", {{"timeout", -1}})), json({{"sessionId", "abc"}}));
    // A body may also be an array whose elements stand for the fields in order. The null here
    // means no timeout, so the request bytes end after the reader id.
    EXPECT_EQ(data_of(post(B + "R1/open-session", json::parse("[null]"))), json({{"sessionId", "abc"}}));
    // The timeout is a wrapper in field 2: 12 02 08 1e is two bytes holding the varint 30. A
    // negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes and the wrapper
    // length becomes 0b. The unknown key "x" leaves no trace.
    EXPECT_EQ(sent("openSession"), (std::vector<std::string>{std::string(kR1) + "1202081e",
                                                             std::string(kR1) + "120b08ffffffffffffffffff01", kR1}));

    // Hides the three calls above, so that the empty journal below speaks for the refused bodies
    // alone. They are a fraction, 2147483648, which is one more than an int32 holds, and a number
    // written as text.
    api().mark_journal();
    for (const char* body : {R"({"timeout":30.5})", R"({"timeout":2147483648})", R"({"timeout":"30"})"}) {
        SCOPED_TRACE(body);
        const auto e = error_of(post_raw(B + "R1/open-session", body));
        EXPECT_EQ(e, kJsonError);
        EXPECT_EQ(e.description, "Invalid JSON Body");
    }
    EXPECT_TRUE(journal().empty());

    // A session id of nothing but white space is still a present field: it trims to an empty text
    // and its key stays in the answer. With no session id in the reply the key itself is gone.
    set_scenario(scenario({{kService + "openSession", reply({{"session_id", " \t"}})}}));
    EXPECT_EQ(data_of(post(B + "R1/open-session", json::object())), json({{"sessionId", ""}}));
    set_scenario(scenario({{kService + "openSession", error_only()}}));
    EXPECT_EQ(data_of(post(B + "R1/open-session", json::object())), json::object());
}

TEST_F(ReloRoutes, SessionIdGoesOutUntouched) {
    // The ATR is wrapped in a no-break space and an ideographic space, so the trim must know
    // Unicode white space and not just the ASCII kind.
    set_scenario(scenario({{kService + "closeSession", error_only()},
                           {kService + "cardPresent", reply({{"present", false}})},
                           {kService + "atr", reply({{"atr", "\u00a0" + kAtr + "\u3000"}})}}));
    // closeSession answers with an error block and no data, yet the route reports closed: the
    // outcome depends on the call going through, not on what the reply says.
    EXPECT_EQ(data_of(post(B + "R1/close-session", {{"sessionId", " s1 "}})), json({{"closed", true}}));
    EXPECT_EQ(data_of(post(B + "R1/close-session", json::object())), json({{"closed", true}}));
    EXPECT_EQ(data_of(post(B + "R1/card-present", json::parse(R"(["s1"])"))), json({{"present", false}}));
    EXPECT_EQ(data_of(post(B + "R1/atr", {{"sessionId", ""}})), json({{"atr", kAtr}}));
    // Requests are not trimmed, unlike answers: 20 73 31 20 is " s1 " with both spaces. Without a
    // sessionId, field 2 is absent.
    EXPECT_EQ(sent("closeSession"), (std::vector<std::string>{std::string(kR1) + "12060a0420733120", kR1}));
    EXPECT_EQ(sent("cardPresent"), std::vector<std::string>{std::string(kR1) + "12040a027331"});
    // An empty sessionId is sent as a present wrapper of length zero, 12 00, which differs from
    // leaving the field out. Protobuf omits the empty value inside the wrapper but keeps the
    // wrapper.
    EXPECT_EQ(sent("atr"), std::vector<std::string>{std::string(kR1) + "1200"});

    set_scenario(scenario({{kService + "cardPresent", error_only()}}));
    EXPECT_EQ(data_of(post(B + "R1/card-present", json::object())), json::object());
}

TEST_F(ReloRoutes, CcidFeaturesByNameAndCcidByNumber) {
    // Feature 0 and feature 1 have names of their own. Whatever else is listed here, 2, 5 and -1,
    // comes out as GET_TLV_PROPERTIES, and repeats are kept, so five features in give five out.
    set_scenario(scenario(
        {{kService + "ccidFeatures",
          reply({{"error", {{"error_code", 9}}},
                 {"features", json::array({{{"feature", 0}}, {{"feature", 1}}, {{"feature", 2}}, {{"feature", 5}},
                                           {{"feature", -1}}})}})},
         {kService + "ccid", reply({{"response", " 9000\r\n"}})}}));
    EXPECT_EQ(data_of(post(B + "R1/ccid-features", json::object())),
              json::parse(R"({"features":[{"feature":"VERIFY_PIN_DIRECT"},{"feature":"MODIFY_PIN_DIRECT"},)"
                          R"({"feature":"GET_TLV_PROPERTIES"},{"feature":"GET_TLV_PROPERTIES"},)"
                          R"({"feature":"GET_TLV_PROPERTIES"}]})"));
    EXPECT_EQ(data_of(post(B + "R1/ccid", {{"feature", 0}, {"command", " 01 "}})), json({{"response", "9000"}}));
    EXPECT_EQ(data_of(post(B + "R1/ccid", {{"feature", -7}})), json({{"response", "9000"}}));
    // The feature is a plain varint in field 3, not a wrapper, so the value 0 is left off the wire
    // and the first request shows just the command in field 4. The value -7 is sign-extended to
    // ten bytes that start with f9.
    EXPECT_EQ(sent("ccid"), (std::vector<std::string>{std::string(kR1) + "22060a0420303120",
                                                      std::string(kR1) + "18f9ffffffffffffffff01"}));

    api().mark_journal();
    // The feature must be a JSON integer: a name and 1.0 are both refused. A missing feature is a
    // JSON error as well, unlike a missing tx or apdu, which is answered as invalid input.
    for (const char* body : {R"({"feature":"VERIFY_PIN_DIRECT"})", R"({"feature":1.0})", R"({})",
                             R"({"command":"01"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(error_of(post_raw(B + "R1/ccid", body)), kJsonError);
    }
    EXPECT_TRUE(journal().empty());

    set_scenario(scenario({{kService + "ccidFeatures", error_only()}, {kService + "ccid", error_only()}}));
    EXPECT_EQ(data_of(post(B + "R1/ccid-features", json::object())), json::parse(R"({"features":[]})"));
    EXPECT_EQ(data_of(post(B + "R1/ccid", {{"feature", 2}})), json::object());
}

TEST_F(ReloRoutes, CommandsGoOutAsOneCall) {
    // The " 9000 " shows a difference between the two routes: commands passes the texts of its
    // items through with their spaces, while command trims tx and sw. An empty item stays in the
    // list as an empty object.
    const json items = json::array({{{"tx", "00A4"}, {"sw", " 9000 "}}, json::object()});
    set_scenario(scenario({{kService + "commands", reply({{"response_apdu", items}})},
                           {kService + "command", reply({{"tx", "00A4 "}, {"sw", " 9000 "}})}}));
    EXPECT_EQ(data_of(post(B + "R1/commands", {{"tx", {"00A4", "", "80CA"}}})),
              json::parse(R"({"response_apdu":[{"tx":"00A4","sw":" 9000 "},{}]})"));
    // Each text becomes one wrapper in the repeated field 3, in the order given. The empty one is
    // sent as 1a 00 and not skipped, so answers can still be matched to commands by position.
    EXPECT_EQ(sent("commands"),
              std::vector<std::string>{std::string(kR1) + "1a060a0430304134" "1a00" "1a060a0438304341"});
    EXPECT_EQ(data_of(post(B + "R1/command", {{"tx", " 00A4 "}})), json({{"tx", "00A4"}, {"sw", "9000"}}));
    EXPECT_EQ(sent("command"), std::vector<std::string>{std::string(kR1) + "1a080a06203030413420"});

    api().mark_journal();
    // An empty tx array satisfies the required-element check. It goes out as a call with the
    // reader id alone.
    EXPECT_EQ(data_of(post(B + "R1/commands", {{"tx", json::array()}})),
              json::parse(R"({"response_apdu":[{"tx":"00A4","sw":" 9000 "},{}]})"));
    EXPECT_EQ(sent("commands"), std::vector<std::string>{kR1});

    set_scenario(scenario({{kService + "commands", error_only()}, {kService + "command", error_only()}}));
    EXPECT_EQ(data_of(post(B + "R1/commands", {{"tx", json::array({"00"})}})), json::parse(R"({"response_apdu":[]})"));
    EXPECT_EQ(data_of(post(B + "R1/command", json::object())), json::object());
}

TEST_F(ReloRoutes, ApdusGoOutFieldByField) {
    set_scenario(scenario({{kService + "apdu", reply({{"sw", " 9000 "}})},
                           {kService + "apdus", reply({{"response_apdu", json::array({{{"sw", " 9000 "}}})}})}}));
    EXPECT_EQ(data_of(post(B + "R1/apdu", {{"apdu", json::object()}})), json({{"sw", "9000"}}));
    EXPECT_EQ(data_of(post_raw(B + "R1/apdu", R"({"apdu":{"cla":"","Cla":"x","ins":"A4"}})")),
              json({{"sw", "9000"}}));
    // An empty cla is sent as a present empty wrapper, 0a 00, and ins follows in field 2. Keys are
    // case-sensitive, so "Cla" is an unknown key and its value "x" is not sent.
    EXPECT_EQ(sent("apdu"), (std::vector<std::string>{std::string(kR1) + "1a00",
                                                      std::string(kR1) + "1a080a0012040a024134"}));
    EXPECT_EQ(data_of(post_raw(B + "R1/apdus", R"({"sessionId":"s","apdu":[{},{"ins":"A4"},{}]})")),
              json::parse(R"({"response_apdu":[{"sw":" 9000 "}]})"));
    // The session id sits in field 2, ahead of three entries of field 3. The empty objects around
    // the middle one keep their places as 1a 00.
    EXPECT_EQ(sent("apdus"),
              std::vector<std::string>{std::string(kR1) + "12030a0173" "1a00" "1a0612040a024134" "1a00"});

    api().mark_journal();
    // A number where text is expected, an array where one object is expected, and the same key
    // given twice. The last is refused although both values are equal and valid.
    for (const char* body : {R"({"apdu":{"cla":0}})", R"({"apdu":[{}]})", R"({"apdu":{},"apdu":{}})"}) {
        SCOPED_TRACE(body);
        const auto e = error_of(post_raw(B + "R1/apdu", body));
        EXPECT_EQ(e, kJsonError);
        EXPECT_EQ(e.description, "Invalid JSON Body");
    }
    EXPECT_EQ(error_of(post_raw(B + "R1/apdus", R"({"apdu":[null]})")), kJsonError);
    EXPECT_TRUE(journal().empty());

    set_scenario(scenario({{kService + "apdus", error_only()}, {kService + "apdu", error_only()}}));
    EXPECT_EQ(data_of(post(B + "R1/apdus", {{"apdu", json::array({json::object()})}})),
              json::parse(R"({"response_apdu":[]})"));
    EXPECT_EQ(data_of(post(B + "R1/apdu", {{"apdu", json::object()}})), json::object());
}

TEST_F(ReloRoutes, MissingRequiredElementIsRefusedBeforeTheLookup) {
    // A missing element and an explicit null count as the same thing. For apdus an empty array
    // does too. The reader NOPE does not exist, so an invalid-input answer also shows that this
    // check comes ahead of the reader error.
    const struct {
        const char* op;
        const char* body;
    } cases[] = {
        {"commands", "{}"},         {"commands", R"({"tx":null})"}, {"apdu", "{}"},
        {"apdu", R"({"apdu":null})"}, {"apdus", "{}"},             {"apdus", R"({"apdu":null})"},
        {"apdus", R"({"apdu":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.body);
        const auto e = error_of(post_raw(B + "NOPE/" + c.op, c.body));
        EXPECT_EQ(e, kInvalidInput);
        EXPECT_EQ(e.description, "Invalid Input");
    }
    EXPECT_TRUE(journal().empty());  // not even getReaders
}

TEST_F(ReloRoutes, LookupErrorsOnEveryRoute) {
    for (const auto& op : kOps) {
        SCOPED_TRACE(op);
        // The name "r1" differs from a known reader by case alone, so ids are compared exactly.
        for (const char* reader : {"EMPTY", "NOPE", "r1"}) {
            const auto e = error_of(post(B + reader + "/" + op, good_body(op)));
            EXPECT_EQ(e, kReaderError) << reader;
            EXPECT_EQ(e.description, "Reader error, are you sure the reader is connected and/or card is inserted?");
        }
        const auto e = error_of(post(B + "NOATR/" + op, good_body(op)));
        EXPECT_EQ(e, kCardNotPresent);
        EXPECT_EQ(e.description, "No Card on the Reader");
    }
    EXPECT_EQ(calls_to_service(), 0u);
    // Four requests for each route, three in the inner loop and one for NOATR, and each makes
    // exactly one lookup. An answer remembered between requests would lower this count.
    EXPECT_EQ(journal(kGetReaders).size(), kOps.size() * 4);
    for (const char* reader : {"EMPTY", "NOPE", "NOATR"})
        EXPECT_EQ(output().find(std::string("using reader:") + reader), std::string::npos) << reader;
}

TEST_F(ReloRoutes, BodyAndMethodRulesHoldOnEveryRoute) {
    for (const auto& op : kOps) {
        SCOPED_TRACE(op);
        const auto plain =
            api().post_raw(B + "R1/" + op, good_body(op).dump(), {.headers = {{"Content-Type", "text/plain"}}});
        EXPECT_EQ(error_of(plain), kJsonError);
        // The repeated key has to be one the route knows: timeout for open-session, sessionId for
        // the others. For commands, apdu and apdus this body also lacks the required element, yet
        // the answer is the JSON error, so parsing is judged first.
        const std::string twice = op == "open-session" ? R"({"timeout":1,"timeout":1})"
                                                        : R"({"sessionId":"a","sessionId":"a"})";
        EXPECT_EQ(error_of(post_raw(B + "R1/" + op, twice)), kJsonError);
        const auto got = get(B + "R1/" + op);
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, "");
    }
    EXPECT_TRUE(journal().empty());
}

TEST_F(ReloRoutes, ServiceFailureIsSandboxConnectionError) {
    json methods = json::object();
    for (const char* m : {"openSession", "closeSession", "cardPresent", "atr", "ccidFeatures", "ccid", "command",
                          "commands", "apdu", "apdus"})
        methods[kService + m] = {{"status", {{"code", "UNAVAILABLE"}, {"message", "gone"}}}};
    // The scenario still lists the readers and leaves getReaders alone, so the lookup succeeds and
    // the failure comes from the card operation itself.
    set_scenario(scenario(methods));
    for (const auto& op : kOps) {
        SCOPED_TRACE(op);
        const auto e = error_of(post(B + "R1/" + op, good_body(op)));
        EXPECT_EQ(e, kSandboxConnection);
        EXPECT_FALSE(e.description);
    }
    // One call for each route, so a failed call is not tried again.
    EXPECT_EQ(calls_to_service(), kOps.size());
}

TEST_F(ReloRoutes, EverySuccessIsSignedAndLogsTheReader) {
    // This test sets no scenario and needs the suite's own, in which every operation has an empty
    // reply.
    for (const auto& op : kOps) {
        SCOPED_TRACE(op);
        const auto data = data_of(post(B + "R1/" + op, good_body(op)));
        EXPECT_TRUE(data.is_object());
    }
    EXPECT_EQ(calls_to_service(), kOps.size());
    EXPECT_TRUE(logged("using reader:R1 with ATR:" + kAtr));
}

// The sockets of a process connected to 127.0.0.1:port (IPv4 or IPv6) from one
// of `local_ports`.
std::size_t connections_to(pid_t pid, int port, const std::set<int>& local_ports) {
    // A socket counts when its inode is among those the process holds open, its far end is the
    // given port and its near end is one of the local ports. The inode keeps out the simulator's
    // end and the sockets of other processes.
    const auto held = vrk::test::socket_inodes(pid);
    const auto sockets = vrk::test::tcp_sockets();
    return std::count_if(sockets.begin(), sockets.end(), [&](const auto& socket) {
        return socket.remote_port == port && local_ports.contains(socket.local_port) && held.contains(socket.inode);
    });
}

// The client ports of the calls journaled since the test began. The watchdog's
// getInfo calls, which open connections of their own every few seconds, are
// not among them.
std::set<int> ports_of(const std::vector<json>& calls) {
    // Lines whose port is not an integer are passed over. Repeated ports fall together in the set.
    std::set<int> ports;
    for (const auto& call : calls)
        if (call["client_port"].is_number_integer()) ports.insert(call["client_port"].get<int>());
    return ports;
}

TEST_F(ReloRoutes, OpenSessionsLeaveNoConnectionBehind) {
    set_scenario(scenario({{kService + "openSession", reply({{"session_id", "s"}})}}));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(data_of(post(B + "R1/open-session", json::object())), json({{"sessionId", "s"}}));
    EXPECT_EQ(journal(kService + "openSession").size(), 40u);
    const int port = sim_record()["port"].get<int>();
    const pid_t pid = api().process().pid();
    // Holds the ports of the lookups as well as of the openSession calls, so both kinds of
    // connection must be gone.
    const std::set<int> earlier = ports_of(journal());
    ASSERT_FALSE(earlier.empty());
    std::size_t held = 0;
    // Closing may lag behind the HTTP answer, so the count is polled and just has to reach zero
    // within 15 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        held = connections_to(pid, port, earlier);
        if (held == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(held, 0u);

    // A call the service does not answer yet holds its one connection, until it answers.
    set_scenario(scenario({{kService + "openSession", {{"hold", "open"}, {"reply", {{"session_id", "late"}}}}}}));
    vrk::test::HttpAnswer late;
    // From here until the join, checks must be EXPECT and not ASSERT: an early return would
    // destroy a joinable thread, which ends the test program.
    std::thread waiting([&] { late = post(B + "R1/open-session", json::object()); });
    const auto seen = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The 40 earlier calls are still in the journal, so the held one is there once the count
    // reaches 41.
    while (journal(kService + "openSession").size() < 41 && std::chrono::steady_clock::now() < seen)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The held call's own connection (the reader lookup's may still be closing).
    const auto open_sessions = journal(kService + "openSession");
    EXPECT_EQ(connections_to(pid, port, ports_of({open_sessions.back()})), 1u);
    ::kill(sim_record()["pid"].get<pid_t>(), SIGUSR2);  // releases every hold
    waiting.join();
    EXPECT_EQ(data_of(late), json({{"sessionId", "late"}}));
}

// libcurl treats a return value other than the number of bytes offered as a write error, so the
// full size is claimed and the data dropped.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

TEST_F(ReloRoutes, CallOfAClientThatGaveUpIsCancelled) {
    // A CCID command on a PIN pad may wait for the user without end; the page goes away.
    set_scenario(scenario({{kService + "ccid", {{"never", true}}}}));
    const pid_t pid = api().process().pid();
    const int port = sim_record()["port"].get<int>();
    // The multi interface lets this one thread move the transfer along and look at the journal in
    // between, then drop the request halfway. A blocking perform would not return before an answer
    // or its timeout.
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    const std::string url = api().url(B + "R1/ccid");
    const std::string body = R"({"feature":0})";
    curl_slist* headers = curl_slist_append(nullptr, ("X-CSRF-Token: " + vrk::test::client_marker()).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so body must live until the transfer is
    // over. The header list is likewise freed only after the handle is cleaned up.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Longer than the 20-second loop below, so that the client's own timeout does not end the
    // request first.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_multi_add_handle(multi, easy);
    int running = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    } while (running && journal(kService + "ccid").empty() && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(running, 1) << "no answer may come from a service that never answers";
    // The command's own connection: those of the calls before it (the reader
    // lookup) may still be closing on a loaded machine.
    EXPECT_EQ(connections_to(pid, port, ports_of(journal(kService + "ccid"))), 1u);
    // Taken while the request is still open. It covers the lookup's connection too, so the last
    // check waits for both to close.
    const std::set<int> call_ports = ports_of(journal());
    // Removing an unfinished transfer and cleaning it up closes its connection to the API, which
    // is all the API can notice of the client leaving.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);  // the page goes away
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    bool cancelled = false;
    const auto seen = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!cancelled && std::chrono::steady_clock::now() < seen) {
        // The result is kept once seen, because a later line without the mark would otherwise
        // reset it.
        for (const auto& line : journal(kService + "ccid")) cancelled = cancelled || line.value("cancelled", false);
        if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(cancelled);
    // Starts at one so that the loop looks at least once. Its limit lies 15 seconds after that of
    // the loop above, so a late cancellation does not eat up the time for closing.
    std::size_t held = 1;
    while (held != 0 && std::chrono::steady_clock::now() < seen + std::chrono::seconds(15)) {
        held = connections_to(pid, port, call_ports);
        if (held != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(held, 0u);
}

}  // namespace
