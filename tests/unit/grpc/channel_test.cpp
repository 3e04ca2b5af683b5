/*
 * Tests the layers beneath a card operation: turning target text into a gRPC target, connecting a
 * client, and making one unary call with its decoding, size limit and deadline. The coroutine
 * get_readers_call joins the last two steps, since a call needs a client that has connected first.
 * A test server answers with prepared bytes or a status, or holds calls until it is released. The
 * proxy tests change environment variables of the whole process, and ScopedEnv puts them back.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include "grpc/grpc_test_server.hpp"
#include "grpc/grpc_test_util.hpp"
#include "grpc/parked_calls.hpp"
#include "info.pb.h"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/methods/reader.hpp"
#include "modules/mod_grpc/unary_call.hpp"
#include "reader.pb.h"

namespace vrk::modules::mod_grpc {
namespace {

namespace asio = boost::asio;
using namespace vrk::modules::mod_grpc::testing;
using std::chrono::steady_clock;

constexpr std::string_view kGetReaders = methods::reader::G_Reader_Service::getReaders.path;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // An empty optional means the variable did not exist and is removed again; one that existed
    // with an empty value is set back to empty.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it, so the name must outlive the object;
    // the string literals passed here do.
    const char* name_;
    std::optional<std::string> old_;
};

// A failure to connect is reported as an UNAVAILABLE status, so callers check a single result type
// for both steps.
asio::awaitable<CallResult<reader::GoReaders>> get_readers_call(std::string target,
                                                           CallOptions options = {}) {
    Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
    if (!client) co_return CallError{CallFailure::Status, grpc::StatusCode::UNAVAILABLE};
    const google::protobuf::Empty request;
    co_return co_await unary_call<reader::GoReaders>(*client, kGetReaders, request, options);
}

TEST(GrpcChannelTest, TargetTextBecomesGrpcTarget) {
    struct Case {
        const char* text;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {"http://127.0.0.1:50051", "dns:///127.0.0.1:50051"},
        {"http://localhost:9000/", "dns:///localhost:9000"},
        {"HTTP://LocalHost:9000", "dns:///localhost:9000"},
        {"http://[::1]:50051", "dns:///[::1]:50051"},
        {"http://unix:50051", "dns:///unix:50051"},
        {"http://127.0.0.1", "dns:///127.0.0.1:80"},
        {"https://127.0.0.1:50051", std::nullopt},
        {"127.0.0.1:50051", std::nullopt},
        {"http://user@127.0.0.1:50051", std::nullopt},
        {"http://127.0.0.1:50051/path", std::nullopt},
        {"http://127.0.0.1:50051?q", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
        {"http://", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(grpc_target(c.text), c.target) << c.text;
}

TEST(GrpcChannelTest, InvalidTargetIsAConnectionError) {
    const Result<GrpcClient> client = run(create_grpc_client("not a uri"));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), VRKError::SandboxConnectionError);
}

TEST(GrpcChannelTest, RefusedPortFailsFastEvenWithProxyInEnvironment) {
    const std::string target = "http://127.0.0.1:" + std::to_string(vrk::test::unused_port());
    for (bool with_proxy : {false, true}) {
        // Optionals, so that the variables are set in the second pass only and restored when that
        // pass ends.
        std::optional<ScopedEnv> http_proxy, grpc_proxy;
        if (with_proxy) {
            http_proxy.emplace("http_proxy", "http://127.0.0.1:9");
            grpc_proxy.emplace("grpc_proxy", "http://127.0.0.1:9");
        }
        const auto start = steady_clock::now();
        const Result<GrpcClient> client = run(create_grpc_client(target));
        ASSERT_FALSE(client) << "proxy " << with_proxy;
        EXPECT_EQ(client.error(), VRKError::SandboxConnectionError);
        // Far below the connect step's safety bound: the refusal ended the wait.
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3)) << "proxy " << with_proxy;
    }
}

TEST(GrpcChannelTest, ProxyInEnvironmentIsNotUsedForTheService) {
    GrpcTestServer server([](const std::string&, const std::string&) {
        return reply_bytes(ld(1, str(1, "r1")));
    });
    // Set before the client is created. A client that obeyed these variables would connect to port
    // 9 and not to the server's port, so the reply "r1" shows a direct connection.
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv grpc_proxy("grpc_proxy", "http://127.0.0.1:9");
    const CallResult<reader::GoReaders> readers = run(get_readers_call(server.target()));
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->reader(0).id().value(), "r1");
}

TEST(GrpcChannelTest, CallSendsTheEncodedRequestToTheMethodPath) {
    std::string seen_method, seen_request;
    GrpcTestServer server([&](const std::string& method, const std::string& request) {
        seen_method = method;
        seen_request = request;
        return reply_bytes("");
    });
    const CallResult<reader::GoReaders> readers = run(get_readers_call(server.target()));
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->reader_size(), 0);
    EXPECT_EQ(seen_method, "/reader.G_Reader_Service/getReaders");
    EXPECT_EQ(seen_request, "") << "the empty request is a message of zero bytes";
}

// The reply as the server sends it, and how the call ends.
struct ReplyCase {
    const char* what;
    Answer answer;
    std::optional<CallFailure> failure;  // absent: the call succeeds
    // Stays OK for NoMessage and Undecodable: there the service reported success and the reply
    // itself was at fault.
    grpc::StatusCode status = grpc::StatusCode::OK;
};

// Builds an encoded GoInfo of exactly the wanted size by trying text lengths. For 4 MiB, 4194304
// bytes, both lengths take four bytes, so the overhead is 1 + 4 + 1 + 4 = 10 and the text has
// 4194294 characters. The total must be at least 12, as the subtraction is unsigned.
std::string info_of_size(std::size_t total) {
    // GoInfo{arch: "aaa..."}: key, length, then the wrapper: key, length, text.
    for (std::size_t overhead = 2; overhead <= 12; ++overhead) {
        std::string bytes = str(1, std::string(total - overhead, 'a'));
        if (bytes.size() == total) return bytes;
    }
    // Some sizes cannot be built because a length field grows by a byte: a text of 125 gives 129
    // bytes and one of 126 gives 131, so 130 is never reached.
    ADD_FAILURE() << "no GoInfo of " << total << " bytes";
    return {};
}

TEST(GrpcChannelTest, RepliesAreDecodedStrictlyAndLimitedTo4MiB) {
    // Unknown field 42 is skipped, but field 5, a nested message, sent as a varint is refused. The
    // bytes ED A0 80 encode the surrogate U+D800, which UTF-8 forbids. The limit is inclusive:
    // 4194304 bytes pass, and one more ends the call with RESOURCE_EXHAUSTED although the server
    // answered OK.
    const ReplyCase cases[] = {
        {"known fields", reply_bytes(str(1, "x86_64") + ld(5, boolean(1, false))), std::nullopt},
        {"undeclared field skipped", reply_bytes(str(1, "x86_64") + key(42, 0) + varint(1)),
         std::nullopt},
        {"zero-byte reply", reply_bytes(""), std::nullopt},
        {"declared field with the wrong wire type", reply_bytes(key(5, 0) + varint(1)),
         CallFailure::Undecodable},
        {"invalid UTF-8", reply_bytes(str(1, "\xed\xa0\x80")), CallFailure::Undecodable},
        {"status not OK", Answer{grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method"),
                                 std::nullopt},
         CallFailure::Status, grpc::StatusCode::UNIMPLEMENTED},
        {"OK without a message", Answer{grpc::Status::OK, std::nullopt}, CallFailure::NoMessage},
        {"exactly 4 MiB", reply_bytes(info_of_size(4 * 1024 * 1024)), std::nullopt},
        {"4 MiB and one byte", reply_bytes(info_of_size(4 * 1024 * 1024 + 1)),
         CallFailure::Status, grpc::StatusCode::RESOURCE_EXHAUSTED},
    };
    for (const ReplyCase& c : cases) {
        GrpcTestServer server(
            [&](const std::string&, const std::string&) { return c.answer; });
        // Captures nothing and takes the target by value, so the coroutine depends on no object
        // outside its own frame.
        auto call = [](std::string target) -> asio::awaitable<CallResult<info::GoInfo>> {
            Result<GrpcClient> client = co_await create_grpc_client(std::move(target));
            if (!client) co_return CallError{CallFailure::Status, grpc::StatusCode::UNAVAILABLE};
            const google::protobuf::Empty request;
            co_return co_await unary_call<info::GoInfo>(*client, "/info.G_Info_Service/getInfo",
                                                        request);
        };
        const CallResult<info::GoInfo> reply = run(call(server.target()));
        if (!c.failure) {
            EXPECT_TRUE(reply) << c.what;
            continue;
        }
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error().kind, *c.failure) << c.what;
        EXPECT_EQ(reply.error().status, c.status) << c.what;
    }
}

TEST(GrpcChannelTest, DeadlineEndsACallTheServiceNeverAnswers) {
    GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
    // Must come before the call, which would otherwise be answered at once and never meet its
    // deadline of 200 ms.
    server.hold();
    const CallResult<reader::GoReaders> readers =
        run(get_readers_call(server.target(), CallOptions{std::chrono::milliseconds(200)}));
    ASSERT_FALSE(readers);
    EXPECT_EQ(readers.error().kind, CallFailure::Status);
    EXPECT_EQ(readers.error().status, grpc::StatusCode::DEADLINE_EXCEEDED);
    // Lets the held call go before the server is destroyed at the end of the test.
    server.release();
}

// Twenty calls from two workers, all held by the server at once, then released.
TEST(GrpcChannelTest, ConcurrentCallsEachUseTheirOwnConnectionAndResumeOnTheirWorker) {
    constexpr int kCalls = 20;
    GrpcTestServer server([](const std::string&, const std::string&) {
        return reply_bytes(ld(1, str(1, "r")));
    });
    ParkedCalls parked(server);

    // Changed from both workers, hence atomic. A single call can add two to wrong_thread, since
    // the thread is checked after each of its two awaits.
    std::atomic<int> succeeded{0}, finished{0}, wrong_thread{0}, unconnected{0};
    std::mutex failures_mutex;
    std::vector<int> failed_statuses;
    auto one_call = [&](int worker) -> asio::awaitable<void> {
        Result<GrpcClient> client = co_await create_grpc_client(server.target());
        if (std::this_thread::get_id() != parked.worker_id(worker)) ++wrong_thread;
        // A call without a client skips the rest but still counts as finished, so the run does not
        // wait for it in vain.
        if (!client) ++unconnected;
        if (client) {
            const google::protobuf::Empty request;
            CallResult<reader::GoReaders> reply =
                co_await unary_call<reader::GoReaders>(*client, kGetReaders, request);
            if (std::this_thread::get_id() != parked.worker_id(worker)) ++wrong_thread;
            if (reply && reply->reader_size() == 1) ++succeeded;
            if (!reply) {
                // No co_await happens while the lock is held; a coroutine suspended here would
                // block its worker's other calls, and a mutex must be unlocked by the thread that
                // locked it.
                std::lock_guard lock(failures_mutex);
                failed_statuses.push_back(static_cast<int>(reply.error().status));
            }
        }
        ++finished;
    };
    parked.run(kCalls, one_call, finished);

    // Collected for the failure message, where the numeric gRPC statuses tell a refused call from
    // one that timed out.
    std::string statuses;
    for (int status : failed_statuses) statuses += " " + std::to_string(status);
    EXPECT_EQ(succeeded.load(), kCalls) << unconnected.load() << " unconnected, calls failed with status:" << statuses
                                        << ", " << kCalls - finished.load() << " unfinished";
    EXPECT_EQ(wrong_thread.load(), 0);
    parked.expect_own_connections(kCalls, "each call opened its own connection");
}

}  // namespace
}  // namespace vrk::modules::mod_grpc
