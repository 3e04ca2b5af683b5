// The gRPC channel layer (create_grpc_client, unary_call, raw_unary_call)
// against the card-access simulator as a real program over loopback: the bytes
// a request carries as the simulator journals them, replies decoded from raw
// bytes, and many held calls from several worker threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "beid.pb.h"
#include "grpc/grpc_test_util.hpp"
#include "luxeid.pb.h"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"
#include "modules/mod_grpc/unary_call.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

// Every thread this test program starts, counted (gRPC's own included): the
// definition here comes before the C library's for every library of the
// process, and hands each call on to it.
std::atomic<long> g_threads_started{0};

// The exact C signature and C linkage matter: the symbol takes the place of the library's by name
// alone, which is also why it sits outside the anonymous namespace, where it would get internal
// linkage. It can run on several threads at once, hence the atomic counter.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition that follows this one in the search order; calling
    // pthread_create by name here would recurse without end. The static local makes the lookup
    // happen once, and its initialisation is thread-safe.
    static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    // Attempts are counted before the real call, so one that fails counts too. The test compares
    // two readings of the counter, so threads started earlier do not matter.
    g_threads_started.fetch_add(1);
    return next(thread, attr, start, arg);
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vrk::modules::mod_grpc::CallError;
using vrk::modules::mod_grpc::CallFailure;
using vrk::modules::mod_grpc::CallResult;
using vrk::modules::mod_grpc::create_grpc_client;
using vrk::modules::mod_grpc::GrpcClient;
using vrk::modules::mod_grpc::raw_unary_call;
using vrk::modules::mod_grpc::unary_call;
using vrk::test::eventually;
using vrk::test::read_journal;
using vrk::test::SimProcess;
using vrk::test::TempDir;
using vrk::test::write_atomically;
namespace wire = vrk::modules::mod_grpc::testing;

using Beid = vrk::modules::mod_grpc::methods::beid::G_Beid_Service;
using Luxeid = vrk::modules::mod_grpc::methods::luxeid::G_Luxeid_Service;
// These pointers are used as C strings (JSON keys, method names), so every path must end in a null
// byte, as a view of a whole string literal does.
constexpr const char* kReadAddress = Beid::readAddress.path.data();
constexpr const char* kBeidVerifyPin = Beid::verifyPin.path.data();
constexpr const char* kLuxReadPicture = Luxeid::readPicture.path.data();
constexpr const char* kLuxVerifyPin = Luxeid::verifyPin.path.data();
constexpr const char* kLuxResetPin = Luxeid::resetPin.path.data();

// A new connection per call, as an operation makes one. A connection that
// cannot be made shows as status UNKNOWN (the simulator never answers it).
template <class Reply>
asio::awaitable<CallResult<Reply>> connect_and_call(std::string target, std::string method,
                                                    const google::protobuf::Message& request) {
    // The client stays in this coroutine's frame, so its connection lasts until the call below has
    // ended. The target is taken by value for the same reason, but request is only a reference:
    // the caller must keep the message alive until the coroutine finishes.
    vrk::Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
    if (!client) co_return CallError{CallFailure::Status, grpc::StatusCode::UNKNOWN};
    co_return co_await unary_call<Reply>(*client, method, request);
}

// A control call of the simulator (raw bytes both ways); -1 when it fails.
asio::awaitable<long> control(std::string target, std::string name, std::string tag) {
    vrk::Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
    if (!client) co_return -1;
    CallResult<std::string> reply = co_await raw_unary_call(*client, "/vrk_sim.Control/" + name, std::move(tag));
    if (!reply) co_return -1;
    // The reply is a decimal number as text. Text that is not a number makes std::stol throw, so
    // that case leaves as an exception and not as -1.
    co_return std::stol(*reply);
}

// Fixture that gives a test its own folder and simulator process. start() has to come first, since
// it fills sim_ and target_, which the call helpers use. Members are destroyed in reverse order,
// so sim_ goes before dir_, the folder that holds its scenario and journal.
class CardChannelSimTest : public ::testing::Test {
protected:
    // The order is fixed: the scenario must be on disk before the process is given its path, and
    // the port is read only after the simulator is listening.
    void start(const json& scenario_json) {
        write_atomically(dir_ / "scenario.json", scenario_json.dump());
        sim_ = std::make_unique<SimProcess>(
            dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (dir_ / "scenario.json").string()}});
        // An exception ends the whole test here; a gtest ASSERT in a helper would return from the
        // helper only, and the test would go on without a service.
        if (!sim_->wait_listening()) throw std::runtime_error("the simulator did not start");
        target_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }

    // Blocks until the call is over, so passing a local message by reference is fine. Reply cannot
    // be deduced and has to be named by the caller.
    template <class Reply>
    CallResult<Reply> call(const std::string& method, const google::protobuf::Message& request) {
        return wire::run(connect_and_call<Reply>(target_, method, request));
    }

    long control_call(const std::string& name, const std::string& tag = {}) {
        return wire::run(control(target_, name, tag));
    }

    // Reads the file again at each use, so it shows the calls journalled up to that moment. Tests
    // that match lines[i] with cases[i] rely on making their calls one after another.
    std::vector<json> journal() const { return read_journal(dir_ / "sim-journal.jsonl"); }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::string target_;
};

// Two lowercase digits per byte, the form the expected strings and the journal's request_hex are
// compared in. The loop variable is unsigned because plain char may be signed: 0xff would then be
// negative and index before the table. Example: byte 0x0a gives "0a".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Requests as they arrive at the service.

TEST_F(CardChannelSimTest, RequestsArriveWithTheExpectedBytes) {
    // The request is held through the base class so that one table can mix message types.
    struct Case {
        const char* name;
        const char* method;
        std::shared_ptr<google::protobuf::Message> request;
        std::string expected_hex;
    };
    std::vector<Case> cases;
    {
        auto r = std::make_shared<beid::GReaderRequest>();
        r->mutable_reader_id()->set_value("r1");
        // Read as tag, length, content: 0a is field 1 length-delimited (1 << 3 | 2), 04 its
        // length; inside, 0a 02 is again field 1 with two bytes, 72 31 is "r1".
        cases.push_back({"beid reader request", kReadAddress, r, "0a040a027231"});
    }
    {
        auto r = std::make_shared<beid::GReaderRequest>();
        // Calling the mutable accessor is enough to make the submessage present, even if nothing
        // is set in it; without this line the request would be zero bytes.
        r->mutable_reader_id();  // present, empty
        cases.push_back({"present empty reader id", kReadAddress, r, "0a00"});
    }
    {
        auto r = std::make_shared<beid::GVerifyPinRequest>();
        r->mutable_reader_id()->set_value("r1");  // pin absent: PIN pad
        cases.push_back({"absent optional text has no tag", kBeidVerifyPin, r, "0a040a027231"});
    }
    {
        auto r = std::make_shared<beid::GVerifyPinRequest>();
        r->mutable_reader_id()->set_value("r1");
        r->mutable_pin();  // present, empty
        cases.push_back({"present empty text is tag and length 0", kBeidVerifyPin, r, "0a040a027231" "1200"});
    }
    {
        auto r = std::make_shared<luxeid::GPaceReaderRequest>();
        r->mutable_reader_id()->set_value("r1");
        r->mutable_pace_secret()->set_value("123456");
        // A plain number without presence is left out when it is 0, so the bytes stop after field
        // 2: 12 08 wraps 0a 06 and the six digits, 2 + 6 = 8 bytes.
        r->set_pace_type(0);
        cases.push_back({"pace type 0 is not written", kLuxReadPicture, r,
                         "0a040a027231" "12080a06313233343536"});
    }
    {
        auto r = std::make_shared<luxeid::GPaceReaderRequest>();
        r->mutable_reader_id()->set_value("r1");
        r->set_pace_type(2);
        // 18 is field 3 as a varint (3 << 3 | 0), followed by the value 2.
        cases.push_back({"pace type at field 3", kLuxReadPicture, r, "0a040a027231" "1802"});
    }
    {
        auto r = std::make_shared<luxeid::GVerifyPinRequest>();
        r->mutable_reader_id()->set_value("r1");
        r->set_pace_type(2);
        r->mutable_pin()->set_value("1234");
        // Here 20 is field 4 as a varint (4 << 3) and 2a is field 5 length-delimited (5 << 3 | 2).
        // The same setter name writes another field number than in the picture request, which is
        // what this case pins down.
        cases.push_back({"verify: pace type at field 4, pin at 5", kLuxVerifyPin, r,
                         "0a040a027231" "2002" "2a060a0431323334"});
    }
    {
        auto r = std::make_shared<luxeid::GResetPinRequest>();
        r->mutable_reader_id()->set_value("r1");
        r->set_pace_type(1);
        // The wrapper is present but its value is the default, so only 3a (7 << 3 | 2) and length
        // 0 are written. Leaving the line out would drop both bytes and make the field absent.
        r->mutable_reset_only()->set_value(false);  // present false: tag and length 0
        cases.push_back({"reset: pace type at field 4, present false", kLuxResetPin, r,
                         "0a040a027231" "2001" "3a00"});
    }

    // Every method answers an empty reply.
    json methods = json::object();
    // Keyed by path, so the eight cases give five entries; cases that share a method assign the
    // same value again.
    for (const auto& c : cases) methods[c.method] = {{"status", {{"code", "OK"}}}};
    start({{"methods", methods}});

    for (const auto& c : cases) {
        // The hand-written bytes are also what protobuf itself makes of the message.
        ASSERT_EQ(hex(c.request->SerializeAsString()), c.expected_hex) << c.name;
        // An empty body parses as any message without required fields, so Empty can stand in for
        // each method's real reply type; only the request side is under test.
        const auto reply = call<google::protobuf::Empty>(c.method, *c.request);
        ASSERT_TRUE(reply.has_value()) << c.name << " kind " << static_cast<int>(reply.error().kind) << " status "
                                       << static_cast<int>(reply.error().status);
    }

    const auto lines = journal();
    // Must stop the test on a mismatch, because the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i]["method"], cases[i].method) << cases[i].name;
        EXPECT_EQ(lines[i]["request_hex"], cases[i].expected_hex) << cases[i].name;
        EXPECT_FALSE(lines[i].contains("request_error")) << cases[i].name << ": " << lines[i].dump();
    }
    // One connection per operation: each call came from its own port.
    std::set<int> ports;
    for (const auto& line : lines) ports.insert(line["client_port"].get<int>());
    EXPECT_EQ(ports.size(), cases.size());
}

// ---------------------------------------------------------------------------
// Replies decoded from raw bytes.

TEST_F(CardChannelSimTest, RepliesAreDecodedStrictly) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        // Null for the failing cases, so it may be read only when ok is true.
        const char* street;  // expected street when ok ("" for absent)
    };
    const std::string street_a = wire::str(2, "A");  // 12 03 0a 01 41
    // The skipped fields cover both key lengths: field 15 as a varint has a one-byte key (15 << 3
    // = 78), field 16 needs two (82 01). A generated protobuf parser treats a known field number
    // with another wire type as an unknown field, so the two varint failures need a check beyond
    // plain parsing.
    const Case cases[] = {
        {"plain reply", street_a, true, "A"},
        {"unknown varint field skipped", street_a + wire::key(15, 0) + wire::varint(1), true, "A"},
        {"unknown length-delimited field skipped", wire::ld(16, "AB") + street_a, true, "A"},
        {"unknown field inside a wrapper skipped", wire::ld(2, wire::ld(1, "A") + wire::key(2, 0) + wire::varint(7)),
         true, "A"},
        {"empty reply", "", true, ""},
        {"declared field as varint", wire::key(2, 0) + wire::varint(1), false, nullptr},
        {"wrapper value as varint", wire::ld(2, wire::key(1, 0) + wire::varint(1)), false, nullptr},
        {"invalid UTF-8 in a string", wire::ld(2, wire::ld(1, "\xff")), false, nullptr},
        {"truncated UTF-8 in a nested error text", wire::ld(1, wire::ld(3, wire::ld(1, "\xc3"))), false, nullptr},
    };

    // Replies are queued in the order of the cases, so the loop below must make exactly one call
    // per case. The INTERNAL status fits no case: it would show as kind Status, neither a success
    // nor Undecodable.
    json by_call = json::array();
    for (const auto& c : cases) by_call.push_back({{"reply_hex", hex(c.reply)}});
    start({{"methods", {{kReadAddress, {{"by_call", by_call}, {"status", {{"code", "INTERNAL"}}}}}}}});

    beid::GReaderRequest request;
    request.mutable_reader_id()->set_value("r1");
    for (const auto& c : cases) {
        const auto reply = call<beid::GoAddressData>(kReadAddress, request);
        if (c.ok) {
            ASSERT_TRUE(reply.has_value()) << c.name << " kind " << static_cast<int>(reply.error().kind);
            // The accessor of an absent submessage returns a default instance, so this is "" and
            // needs no null check. The presence check on the next line is what tells absent from
            // present but empty.
            EXPECT_EQ(reply->street_and_number().value(), c.street) << c.name;
            EXPECT_EQ(reply->has_street_and_number(), *c.street != '\0') << c.name;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.name;
            EXPECT_EQ(reply.error().kind, CallFailure::Undecodable) << c.name;
        }
    }
    // Every case was answered by its own scenario entry.
    const auto lines = journal();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["answer"], "reply") << cases[i].name;
}

// Each operation opens its own connection, but gRPC's threads (event engine,
// callback queue) are started once and kept: operations one after another
// start none (gRPC started four per call when the last channel of a call took
// them down).
TEST_F(CardChannelSimTest, OperationsOneAfterAnotherStartNoThreads) {
    start({{"methods", {{kReadAddress, {{"reply", {{"zip_code", "1000"}}}}}}}});
    beid::GReaderRequest request;
    request.mutable_reader_id()->set_value("r1");
    // A first call outside the count, so that the threads gRPC starts once are already running
    // when the counter is read.
    ASSERT_TRUE(call<beid::GoAddressData>(kReadAddress, request).has_value());
    constexpr int kOperations = 50;
    const long before = g_threads_started.load();
    for (int i = 0; i < kOperations; ++i) ASSERT_TRUE(call<beid::GoAddressData>(kReadAddress, request).has_value());
    const long started = g_threads_started.load() - before;
    // The limit is 50 / 10 = 5 and not 0, which leaves room for a stray thread; four per call
    // would give 200.
    EXPECT_LE(started, kOperations / 10) << started << " threads started by " << kOperations << " operations";
    std::set<int> ports;  // one connection per operation: a new client port each
    // A line without a port counts as 0, so several of them collapse into one entry and the size
    // check fails.
    for (const json& line : journal()) ports.insert(line.value("client_port", 0));
    // The extra one is the first call made before counting: 51 ports for 51 calls.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kOperations + 1));
}

// UNAVAILABLE is also a code gRPC itself reports for an unreachable server; here a live service
// sends it, and it must come through unchanged with kind Status.
TEST_F(CardChannelSimTest, StatusRepliesFailWithTheirCode) {
    start({{"methods", {{kReadAddress, {{"status", {{"code", "UNAVAILABLE"}, {"message", "card removed"}}}}}}}});
    beid::GReaderRequest request;
    request.mutable_reader_id()->set_value("r1");
    const auto reply = call<beid::GoAddressData>(kReadAddress, request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, CallFailure::Status);
    EXPECT_EQ(reply.error().status, grpc::StatusCode::UNAVAILABLE);
}

// A whole operation through card_call: a failing call of a running service is
// the caller's failure, a reply's GoError is judged by the caller's rule, and
// only a service that is gone is SandboxConnectionError.
TEST_F(CardChannelSimTest, CardCallTellsAFailedCallFromAServiceThatIsGone) {
    using vrk::VRKError;
    namespace mod_grpc = vrk::modules::mod_grpc;
    // The PIN reply is 0a 02 10 69: field 1 holding code 105 (hex 69) at field 2, and no success
    // field. With 105 among the codes of the rule below, the result is PinBlockedError and not the
    // ReaderError that the call passes in.
    start({{"methods",
            {{kBeidVerifyPin, {{"reply_hex", hex(wire::ld(1, wire::int32(2, 105)))}}},
             {kReadAddress, {{"status", {{"code", "UNAVAILABLE"}, {"message", "card removed"}}}}}}}});
    beid::GVerifyPinRequest pin;
    pin.mutable_reader_id()->set_value("r1");
    beid::GReaderRequest address;
    address.mutable_reader_id()->set_value("r1");
    const mod_grpc::GoErrorRule rule = mod_grpc::go_error::judged_by<&beid::GoVerifyResult::has_success>(
        mod_grpc::go_error::map_only({103, 104, 105, 106}));

    // The captures live in the lambda object, not in the coroutine frame, so the lambda must
    // outlive the coroutine. It does: verify is a named local and wire::run finishes the coroutine
    // before returning. The return type has to be written out, as a coroutine's cannot be deduced.
    auto verify = [&]() -> asio::awaitable<vrk::Result<beid::GoVerifyResult>> {
        co_return co_await mod_grpc::card_call(target_, Beid::verifyPin, pin, VRKError::ReaderError, rule);
    };
    auto read = [&]() -> asio::awaitable<vrk::Result<beid::GoAddressData>> {
        co_return co_await mod_grpc::card_call(target_, Beid::readAddress, address,
                                               VRKError::CardCommunicationError);
    };
    const auto blocked = wire::run(verify());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), VRKError::PinBlockedError);
    const auto failed = wire::run(read());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), VRKError::CardCommunicationError) << "UNAVAILABLE from a live service";

    // Ends the simulator while target_ still names its port. The next read is the same operation
    // on the same address as before, so the different error comes from the service being gone.
    sim_.reset();
    const auto gone = wire::run(read());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), VRKError::SandboxConnectionError);
}

// ---------------------------------------------------------------------------
// Many calls at once.

// One held call; its outcome as text ("1000" is the reply's zip code).
asio::awaitable<std::string> held_call(std::string target) {
    // Kept in this coroutine's frame because connect_and_call takes it by reference and is
    // suspended for as long as the call is held.
    beid::GReaderRequest request;
    request.mutable_reader_id()->set_value("r1");
    CallResult<beid::GoAddressData> reply = co_await connect_and_call<beid::GoAddressData>(
        std::move(target), kReadAddress, request);
    if (!reply)
        co_return "failed: kind " + std::to_string(static_cast<int>(reply.error().kind)) + " status " +
            std::to_string(static_cast<int>(reply.error().status));
    co_return reply->zip_code().value();
}

// Two contexts with one thread each carry ten calls apiece. That all twenty are open together
// shows that a waiting call does not block its worker. The main thread steers through control
// calls on connections of its own.
TEST_F(CardChannelSimTest, TwentyHeldCallsFromTwoWorkersAllComplete) {
    start({{"methods", {{kReadAddress, {{"hold", "many"}, {"reply", {{"zip_code", "1000"}}}}}}}});

    constexpr int kCalls = 20;
    asio::io_context workers[2];
    // The guards keep run() from returning when a context has nothing to do, until they are reset
    // further down.
    auto guard0 = asio::make_work_guard(workers[0]);
    auto guard1 = asio::make_work_guard(workers[1]);
    // Sized in advance, so a completion handler on either worker writes its own element without a
    // lock and without moving the others.
    std::vector<std::string> outcomes(kCalls);
    std::atomic<int> done{0};
    for (int i = 0; i < kCalls; ++i) {
        // This only queues the coroutine; nothing runs until the threads start below. i is
        // captured by copy because the loop changes it, the rest by reference, which holds because
        // both workers are joined before these locals go.
        asio::co_spawn(workers[i % 2], held_call(target_), [&, i](std::exception_ptr e, std::string outcome) {
            outcomes[i] = e ? std::string("exception") : std::move(outcome);
            done.fetch_add(1);
        });
    }
    std::thread t0([&] { workers[0].run(); });
    std::thread t1([&] { workers[1].run(); });

    const bool all_held = eventually([&] { return control_call("held", "many") == kCalls; });
    // A check that does not return, like the others up to the joins: leaving the function with a
    // joinable std::thread would end the program through std::terminate.
    EXPECT_TRUE(all_held);
    EXPECT_EQ(done.load(), 0);  // nothing answers a held call
    EXPECT_EQ(control_call("release", "many"), kCalls);
    bool finished = eventually([&] { return done.load() == kCalls; });
    EXPECT_TRUE(finished);
    if (!finished) {  // release whatever came late before giving up on the workers
        // Without a tag, so the release is not limited to "many".
        control_call("release");
        finished = eventually([&] { return done.load() == kCalls; });
    }

    // Both guards must go before the joins; otherwise run() would keep waiting for work and join()
    // would not return.
    guard0.reset();
    guard1.reset();
    if (!finished) {  // never leave the workers blocked on an open call
        workers[0].stop();
        workers[1].stop();
    }
    t0.join();
    t1.join();
    // From here on it is fine to leave early, as both threads have been joined.
    ASSERT_TRUE(finished);

    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(outcomes[i], "1000") << "call " << i;
    EXPECT_EQ(control_call("held"), 0);

    const auto lines = journal();
    // Exactly twenty lines: the control calls made along the way must not show up in this journal.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls));
    std::set<int> ports;
    for (const auto& line : lines) {
        EXPECT_EQ(line["method"], kReadAddress);
        EXPECT_EQ(line["hold"], "many");
        // Checked first because get<int>() throws on a value that is not a number, which would
        // hide the journal line from the failure text.
        ASSERT_TRUE(line["client_port"].is_number_integer()) << line.dump();
        ports.insert(line["client_port"].get<int>());
    }
    // The twenty calls were open at the same moment to one address, so fewer ports would mean that
    // calls shared a connection.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
