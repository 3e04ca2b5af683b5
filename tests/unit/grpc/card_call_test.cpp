/*
 * Drives card_call through a test gRPC server whose handler answers with a prepared status or
 * hand-encoded bytes, and checks which VRKError, or which decoded reply, comes out. The
 * get_readers and verify_pin coroutines build the request and pass in the fallback error, and run
 * drives them to their end. The cancellation tests use run_cancelled instead, which owns an event
 * loop and emits the cancellation once a condition holds. Servers that hold calls must be told so
 * before the call starts, and released before a later call on them can be answered.
 */
#include "modules/mod_grpc/card_call.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "grpc/grpc_test_server.hpp"
#include "grpc/grpc_test_util.hpp"
#include "grpc/parked_calls.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace vrk::modules::mod_grpc {
namespace {

namespace asio = boost::asio;
using namespace vrk::modules::mod_grpc::testing;
using std::chrono::steady_clock;
using Reader = methods::reader::G_Reader_Service;

// The target is taken by value, so the string lives in the coroutine frame and stays valid while
// the operation is suspended.
asio::awaitable<Result<reader::GoReaders>> get_readers(std::string target) {
    // A local of the coroutine, so the request outlives the whole awaited call.
    const google::protobuf::Empty request;
    co_return co_await card_call(target, Reader::getReaders, request,
                                 VRKError::CardCommunicationError);
}

// ReaderError is the fallback handed to card_call here. That is why the rule tests below expect it
// when a reply carries an error that the rule does not map.
asio::awaitable<Result<beid::GoVerifyResult>> verify_pin(std::string target, GoErrorRule rule) {
    beid::GVerifyPinRequest request;
    request.mutable_reader_id()->set_value("r1");
    co_return co_await card_call(target, methods::beid::G_Beid_Service::verifyPin, request, VRKError::ReaderError,
                                 rule);
}

// Two errors are kept apart: SandboxConnectionError when no connection came about, and
// CardCommunicationError, the error get_readers passes in, when the service was reached but the
// call brought no usable reply.
TEST(CardCallTest, ConnectionAndCallFailuresAreToldApart) {
    const Result<reader::GoReaders> refused =
        run(get_readers("http://127.0.0.1:" + std::to_string(vrk::test::unused_port())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), VRKError::SandboxConnectionError);

    // A target that cannot be parsed ends with the same error as a refused connection, so a caller
    // needs no separate case for it.
    const Result<reader::GoReaders> invalid = run(get_readers("not a uri"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), VRKError::SandboxConnectionError);

    struct Case {
        const char* what;
        Answer answer;
    };
    // The UNAVAILABLE case matters most: gRPC also uses that status for a failed connection, yet
    // sent by a service that was reached it must count as a failed call. The undecodable reply
    // gives field 1 of the reader, a nested message, the varint wire type.
    const Case cases[] = {
        {"status", Answer{grpc::Status(grpc::StatusCode::INTERNAL, "boom"), std::nullopt}},
        {"unavailable status", Answer{grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"), std::nullopt}},
        {"no message", Answer{grpc::Status::OK, std::nullopt}},
        {"undecodable", reply_bytes(ld(1, key(1, 0) + varint(1)))},
    };
    for (const Case& c : cases) {
        // The handler keeps a reference to the case, which holds because the server is destroyed
        // at the end of each pass.
        GrpcTestServer failing([&c](const std::string&, const std::string&) { return c.answer; });
        const Result<reader::GoReaders> failed = run(get_readers(failing.target()));
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), VRKError::CardCommunicationError) << c.what;
    }
}

TEST(CardCallTest, SendsTheRequestOnTheMethodPathAndDecodesTheReply) {
    // The handler fills both strings before it returns its reply, so they are set by the time a
    // successful run comes back.
    std::string seen_method, seen_request;
    GrpcTestServer server([&](const std::string& method, const std::string& request) {
        seen_method = method;
        seen_request = request;
        return reply_bytes(boolean(2, true) + str(3, "ok"));
    });
    const Result<beid::GoVerifyResult> reply = run(verify_pin(server.target(), go_error::ignore));
    ASSERT_TRUE(reply);
    EXPECT_EQ(seen_method, "/beid.G_Beid_Service/verifyPin");
    // The reader id is a wrapper message, so the text is nested twice: "r1" becomes the bytes 0A
    // 04 0A 02 72 31, an outer field 1 of four bytes holding an inner field 1 of two bytes.
    EXPECT_EQ(seen_request, str(1, "r1"));
    EXPECT_EQ(opt(*reply, &beid::GoVerifyResult::has_data, &beid::GoVerifyResult::data), "ok");
}

TEST(CardCallTest, HostNamesAreResolvedAndTheConnectionStillFailsAfterTheServiceStops) {
    // Held in an optional so that the server can be stopped in the middle of the test while its
    // port number stays known in the target.
    std::optional<GrpcTestServer> server;
    server.emplace([](const std::string&, const std::string&) {
        return reply_bytes(ld(1, str(1, "r1")));
    });
    const std::string target = "http://localhost:" + std::to_string(server->port());
    for (int i = 0; i < 3; ++i) {
        const Result<reader::GoReaders> readers = run(get_readers(target));
        ASSERT_TRUE(readers) << i;
        EXPECT_EQ(readers->reader(0).id().value(), "r1");
    }
    // From here nothing listens on the port, though the name still resolves. The three earlier
    // successes must not hide that, so the next operation has to report a missing connection and
    // not a failed call.
    server.reset();
    const Result<reader::GoReaders> gone = run(get_readers(target));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), VRKError::SandboxConnectionError);
}

// What each rule makes of a reply's GoError and of its `success`.
TEST(CardCallTest, GoErrorRules) {
    // With this rule the presence of `success`, true or false, makes the reply a valid answer;
    // only when it is absent does the map_only list decide.
    const GoErrorRule pin =
        go_error::judged_by<&beid::GoVerifyResult::has_success>(go_error::map_only({103, 104, 105, 106}));
    struct Case {
        const char* what;
        GoErrorRule rule;
        std::string reply;
        std::optional<VRKError> failure;  // absent: success
    };
    // In these replies field 1 is the GoError, whose field 1 is its own success and field 2 its
    // code; field 2 of the reply itself is the reply's `success`. So ld(1, int32(2, 105)) is an
    // error with code 105, and boolean(2, true) a plain success.
    const std::string error_105 = ld(1, int32(2, 105));
    const std::string error_101 = ld(1, int32(2, 101));
    const std::string error_127 = ld(1, int32(2, 127));
    const std::string error_no_code = ld(1, boolean(1, false));
    const std::string ok = boolean(2, true);
    // Code 105 shows the differences: ignore accepts the reply, map and a map_only list with 105
    // give PinBlockedError, and the judged rule gives it too unless `success` is present. An empty
    // reply passes under ignore but is a ReaderError when judged, since it has neither answer nor
    // error.
    const Case cases[] = {
        {"ignore: error", go_error::ignore, error_105, std::nullopt},
        {"ignore: nothing", go_error::ignore, "", std::nullopt},
        {"map: mapped code", go_error::map, error_127, VRKError::CertificateNotFoundException},
        {"map: code out of the table", go_error::map, ld(1, int32(2, 999)), VRKError::ReaderError},
        {"map: error without code", go_error::map, error_no_code, VRKError::ReaderError},
        {"map: presence decides, not its success", go_error::map, ld(1, boolean(1, true) + int32(2, 105)),
         VRKError::PinBlockedError},
        {"map: no error", go_error::map, ok, std::nullopt},
        {"map_only: listed", go_error::map_only({105}), error_105, VRKError::PinBlockedError},
        {"map_only: not listed", go_error::map_only({105}), error_101, VRKError::ReaderError},
        {"judged: success false wins over error", pin, boolean(2, false) + error_105, std::nullopt},
        {"judged: success true", pin, ok, std::nullopt},
        {"judged: neither success nor error", pin, "", VRKError::ReaderError},
        {"judged: listed code", pin, error_105, VRKError::PinBlockedError},
        {"judged: code the general table knows", pin, error_101, VRKError::ReaderError},
        {"judged: error without code", pin, error_no_code, VRKError::ReaderError},
    };
    for (const Case& c : cases) {
        GrpcTestServer server([&c](const std::string&, const std::string&) { return reply_bytes(c.reply); });
        const Result<beid::GoVerifyResult> reply = run(verify_pin(server.target(), c.rule));
        if (!c.failure) {
            EXPECT_TRUE(reply) << c.what;
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), *c.failure) << c.what;
        }
    }
}

// A wrapper field tells absent from default: before it is set the result is nullopt, afterwards
// false and "" come through as real values. Reading the value without its has_ check would merge
// the two.
TEST(CardCallTest, WrapperFieldsBecomeOptionals) {
    beid::GoVerifyResult reply;
    EXPECT_EQ(optional_of(reply.has_success(), reply.success()), std::nullopt);
    EXPECT_EQ(opt(reply, &beid::GoVerifyResult::has_data, &beid::GoVerifyResult::data), std::nullopt);
    reply.mutable_success()->set_value(false);
    reply.mutable_data()->set_value("");
    EXPECT_EQ(optional_of(reply.has_success(), reply.success()), std::optional<bool>(false));
    EXPECT_EQ(opt(reply, &beid::GoVerifyResult::has_data, &beid::GoVerifyResult::data),
              std::optional<std::string>(""));
}

// The call answers whether enough operations ran since it last answered true. Forty count as a
// burst and three do not; the exact threshold between them is left open by this test.
TEST(CardCallTest, MemoryIsReturnedOnlyAfterABurstOfOperations) {
    GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(run(get_readers(server.target())));
    EXPECT_TRUE(detail::return_memory_after_burst());
    // The first call used up the burst, so asking again at once must say no.
    EXPECT_FALSE(detail::return_memory_after_burst()) << "nothing ran since";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(get_readers(server.target())));
    EXPECT_FALSE(detail::return_memory_after_burst()) << "a few operations are no burst";
}

// A connection that fails before it is ready is tried once more on a new one:
// the operation reaches the service. Failing twice, it ends unconnected. The
// same for a client of its own (create_grpc_client).
TEST(CardCallTest, AConnectionThatFailsBeforeItIsReadyIsTriedOnceMore) {
    GrpcTestServer server([](const std::string&, const std::string&) {
        return reply_bytes(ld(1, str(1, "r")));
    });
    // Keeps the two failures apart as card_call does: an error from creating the client is passed
    // on, while a failed call becomes CardCommunicationError. Both paths can then be held to the
    // same expectations.
    auto through_client = [](std::string target) -> asio::awaitable<Result<reader::GoReaders>> {
        Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
        if (!client) co_return client.error();
        const google::protobuf::Empty request;
        CallResult<reader::GoReaders> reply =
            co_await unary_call<reader::GoReaders>(*client, Reader::getReaders.path, request);
        if (!reply) co_return VRKError::CardCommunicationError;
        co_return std::move(*reply);
    };
    struct Case {
        const char* what;
        int dropped;
        bool reaches;
    };
    const Case cases[] = {
        {"first connection fails", 1, true},
        {"both connections fail", 2, false},
    };
    for (const Case& c : cases) {
        for (const bool own_client : {false, true}) {
            const std::string what = std::string(c.what) + (own_client ? ", own client" : ", card_call");
            // One server serves the four combinations, so its call count grows and is compared
            // with the value before each pass.
            const std::size_t calls_before = server.calls();
            DroppingForwarder forwarder(server.port(), c.dropped);
            const Result<reader::GoReaders> readers =
                run(own_client ? through_client(forwarder.target()) : get_readers(forwarder.target()));
            // Two connections are expected in both cases. With one dropped, the second gets
            // through; with two dropped, there must be no third attempt.
            EXPECT_EQ(forwarder.accepted(), 2) << what;
            if (c.reaches) {
                ASSERT_TRUE(readers) << what;
                EXPECT_EQ(readers->reader(0).id().value(), "r") << what;
                // Exactly one more call shows that the retry repeats the connection and does not
                // send the operation twice.
                EXPECT_EQ(server.calls(), calls_before + 1) << what;
            } else {
                ASSERT_FALSE(readers) << what;
                EXPECT_EQ(readers.error(), VRKError::SandboxConnectionError) << what;
                EXPECT_EQ(server.calls(), calls_before) << what;
            }
        }
    }
}

// Twenty operations from two workers, all held by the server at once, then
// released: none blocks its worker, each resumes on its own worker and each
// has its own connection.
TEST(CardCallTest, ConcurrentOperationsEachOpenTheirOwnConnectionAndResumeOnTheirWorker) {
    constexpr int kCalls = 20;
    GrpcTestServer server([](const std::string&, const std::string&) {
        return reply_bytes(ld(1, str(1, "r")));
    });
    ParkedCalls parked(server);

    // Atomic because coroutines on both workers count here. The checks are made after the run:
    // gtest's ASSERT macros expand to a plain return, which a coroutine does not allow.
    std::atomic<int> succeeded{0}, finished{0}, wrong_thread{0}, unconnected{0}, failed{0};
    // The coroutine reaches its captures through the lambda object, so one_call must outlive the
    // operations started from it.
    auto one_call = [&](int worker) -> asio::awaitable<void> {
        Result<reader::GoReaders> reply = co_await get_readers(server.target());
        // Tested right after the co_await, where a resumption on some other thread, such as one of
        // gRPC's, would show.
        if (std::this_thread::get_id() != parked.worker_id(worker)) ++wrong_thread;
        if (reply && reply->reader_size() == 1) ++succeeded;
        if (!reply) ++(reply.error() == VRKError::SandboxConnectionError ? unconnected : failed);
        // Counted last, so that an operation seen as finished has already entered its result in
        // the other counters.
        ++finished;
    };
    parked.run(kCalls, one_call, finished);

    EXPECT_EQ(succeeded.load(), kCalls) << unconnected.load() << " unconnected, " << failed.load()
                                        << " failed, " << kCalls - finished.load() << " unfinished";
    EXPECT_EQ(wrong_thread.load(), 0);
    parked.expect_own_connections(kCalls, "each operation opened its own connection");
}

namespace cancelling {

// Runs `work` on a fresh event loop and emits a terminal cancellation once
// `ready` holds (checked every 10 ms); how it ended and how long the end took
// after the cancellation.
struct Ended {
    std::exception_ptr error;
    bool finished = false;
    // Means something only if the cancellation was emitted. Work that ends earlier is measured
    // from a default time point, which gives the clock's whole reading instead of a short delay.
    steady_clock::duration after_cancel{};
};

template <class T, class Ready>
Ended run_cancelled(asio::awaitable<T> work, Ready ready) {
    // The loop runs on the calling thread, so the work, the polling and the completion handler
    // take turns there and share the locals without a lock.
    asio::io_context context;
    asio::cancellation_signal signal;
    Ended ended;
    steady_clock::time_point cancelled_at;
    // Takes the exception and drops whatever result follows it; only how and when the work ended
    // is of interest.
    auto done = [&](std::exception_ptr error, auto&&...) {
        ended.error = error;
        ended.finished = true;
        ended.after_cancel = steady_clock::now() - cancelled_at;
    };
    // co_spawn takes the cancellation slot from its completion handler, so the signal reaches
    // whatever operation the coroutine is awaiting. Coroutines started this way react to terminal
    // cancellation by default, which is the type emitted below.
    asio::co_spawn(context, optional_of(std::move(work)), asio::bind_cancellation_slot(signal.slot(), done));
    asio::steady_timer poll(context);
    // A std::function, because the lambda has to call itself by name to arm the timer again.
    std::function<void()> wait_ready = [&] {
        poll.expires_after(std::chrono::milliseconds(10));
        poll.async_wait([&](const boost::system::error_code&) {
            // Not arming the timer again lets the loop run out of work and return early. The same
            // holds after the signal is sent, so it is emitted at most once.
            if (ended.finished) return;
            if (!ready()) {
                wait_ready();
                return;
            }
            cancelled_at = steady_clock::now();
            signal.emit(asio::cancellation_type::terminal);
        });
    };
    wait_ready();
    // An upper bound for work that ignores the cancellation: the loop then stops after 30 seconds
    // with `finished` still false, and the test fails instead of hanging.
    context.run_for(std::chrono::seconds(30));
    return ended;
}

// True just for a system_error carrying operation_aborted. A null pointer, meaning the work ended
// without an exception, must not be rethrown and gives false, as does any other exception.
bool aborted(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace cancelling

// The HTTP client of a card operation has gone: a terminal cancellation ends
// the operation at once with operation_aborted, whether the call is waiting
// for its answer or the connection for the service's handshake.
TEST(CardCallTest, ATerminalCancellationEndsTheOperationAtOnce) {
    using namespace cancelling;
    GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
    server.hold();
    // A zero timeout makes this a mere look at the server. The predicate runs on the event loop of
    // the operation itself, so waiting here would keep the call from ever being sent.
    const Ended in_call = run_cancelled(get_readers(server.target()), [&] { return server.wait_parked(1, std::chrono::seconds(0)); });
    ASSERT_TRUE(in_call.finished);
    EXPECT_TRUE(aborted(in_call.error));
    EXPECT_LT(in_call.after_cancel, std::chrono::seconds(1));
    // The last check of this test calls the same server again and needs an answer.
    server.release();

    // A listener that never speaks gRPC: the connection waits for its handshake.
    asio::io_context io;
    // Port 0 lets the system choose a free one. Nobody accepts, but the kernel completes the TCP
    // connection from the listen queue, so the client is connected and waits for HTTP/2 settings
    // that never come.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string target = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    const auto started = steady_clock::now();
    // The listener offers nothing to observe, so 300 ms of waiting stands for having reached the
    // handshake. An operation that gave up sooner would end uncancelled and fail the abort check.
    const Ended connecting = run_cancelled(
        get_readers(target), [&] { return steady_clock::now() - started > std::chrono::milliseconds(300); });
    ASSERT_TRUE(connecting.finished);
    EXPECT_TRUE(aborted(connecting.error));
    EXPECT_LT(connecting.after_cancel, std::chrono::seconds(1));

    // Not cancelled, the same operations end as before.
    EXPECT_TRUE(run(get_readers(server.target())));
}

// The same for a call on a client of its own (unary_call).
TEST(CardCallTest, ATerminalCancellationEndsAUnaryCallAtOnce) {
    using namespace cancelling;
    GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
    server.hold();
    auto call = [](std::string target) -> asio::awaitable<CallResult<reader::GoReaders>> {
        Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
        // Without a client the coroutine ends normally, with no exception, so the abort check
        // below fails rather than passing by accident.
        if (!client) co_return CallError{};
        const google::protobuf::Empty request;
        co_return co_await unary_call<reader::GoReaders>(*client, Reader::getReaders.path, request);
    };
    const Ended in_call = run_cancelled(call(server.target()), [&] { return server.wait_parked(1, std::chrono::seconds(0)); });
    ASSERT_TRUE(in_call.finished);
    EXPECT_TRUE(aborted(in_call.error));
    EXPECT_LT(in_call.after_cancel, std::chrono::seconds(1));
    server.release();
}

}  // namespace
}  // namespace vrk::modules::mod_grpc
