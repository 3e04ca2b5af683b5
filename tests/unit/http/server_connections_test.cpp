// The HTTP server's connections: a client that goes cancels its handler,
// and a peer holds at most its share of connections.
#include "server_client.hpp"

namespace vrk::http {
namespace {

using namespace server_test;

// A client that goes away while its request's handler runs cancels the
// handler (terminal cancellation); a client that only sends more (pipelining)
// does not.
class HttpServerClientGone : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerClientGone, TheHandlerIsCancelledWhenTheClientCloses) {
    const bool tls = GetParam();
    RunningServer server({.workers = 1, .tls = tls ? rsa_tls() : nullptr});
    TestState& state = server.state();
    const auto cancelled = [&](int count) {
        std::unique_lock lock(state.mutex);
        return state.changed.wait_for(lock, kHangGuard, [&] { return state.cancelled_holds >= count; });
    };

    Client first(server.port(), tls);
    first.send(get("/hold"));
    ASSERT_TRUE(state.wait_held(1));
    first.leave(false);
    EXPECT_TRUE(cancelled(1));

    if (tls) {
        Client notifying(server.port(), tls);
        notifying.send(get("/hold"));
        ASSERT_TRUE(state.wait_held(2));
        notifying.leave(true);
        EXPECT_TRUE(cancelled(2));
    }

    // Pipelined requests keep the connection readable: no cancellation.
    const int before = state.cancelled_holds;
    Client pipelining(server.port(), tls);
    pipelining.send(get("/hold") + get("/echo"));
    ASSERT_TRUE(state.wait_held(tls ? 3 : 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(state.cancelled_holds, before);
    {
        // Only the pipelined hold is still waiting.
        std::lock_guard lock(state.mutex);
        state.held.erase(state.held.begin(), state.held.end() - 1);
    }
    state.release_all();
    EXPECT_EQ(pipelining.read().body, "released");
    EXPECT_EQ(pipelining.read().status, 200u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerClientGone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A peer holds at most its share of connections: one more is closed as soon
// as it is accepted, before a byte is read; each that ends gives its place back.
TEST(HttpServerPeers, APeerHoldsAtMostItsShareOfConnections) {
    constexpr std::size_t kShare = 3;
    RunningServer server({.connections_per_peer = kShare});
    TestState& state = server.state();
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t i = 0; i < kShare; ++i) {
        held.push_back(std::make_unique<Client>(server.port(), false));
        held.back()->send(get("/hold"));
    }
    ASSERT_TRUE(state.wait_held(kShare));
    for (int i = 0; i < 2; ++i) {
        Client refused(server.port(), false);
        EXPECT_TRUE(refused.closed());
    }

    // The held requests are answered (the server may have taken them in any
    // order), the connections stay open; one ends: its place is free again
    // (once the server has seen it go).
    state.release_all();
    for (const auto& client : held) EXPECT_EQ(client->read().body, "released");
    held.front().reset();
    bool served = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
         !served && std::chrono::steady_clock::now() < deadline;) {
        Client next(server.port(), false);
        try {
            served = next.request(get("/echo")).status == 200u;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // refused: not seen yet
        }
    }
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace vrk::http
