// The HTTP server's streamed bodies: the router searched once per request
// head, bodies in every framing, unread, broken, stalled and trickling
// bodies, "100 Continue" and early answers.
#include "server_client.hpp"

namespace vrk::http {
namespace {

using namespace server_test;

class HttpServerStreamedBody : public ::testing::TestWithParam<bool> {};

// An application whose every route lies in one scope whose guard counts its
// calls: the guard runs once each time the router is searched for a request
// that a route's method and path match. "POST /whole" echoes its body,
// "POST /streamed" reads its body itself and echoes it; "X-Refuse" makes the
// guard refuse.
Layers plain_http_layers() {
    Layers layers;
    layers.https = false;
    return layers;
}

class GuardCountingApp final : public LayeredApplication {
public:
    explicit GuardCountingApp(std::shared_ptr<std::atomic<int>> searches) : LayeredApplication(plain_http_layers()) {
        auto counted = router().scope("/", [searches](const Request& head) {
            ++*searches;
            return !head.headers.has("X-Refuse");
        });
        counted.add("POST", "/whole",
                    [](Request& request, std::span<const PathSegment>) -> asio::awaitable<Response> {
                        Response response;
                        response.body = "whole=" + request.body;
                        co_return response;
                    });
        counted.add(
            "POST", "/streamed",
            [](Request& request, std::span<const PathSegment>) -> asio::awaitable<Response> {
                Response response;
                if (request.body_source == nullptr) throw std::runtime_error("no body source");
                response.body = "streamed=";
                for (BodyRead read = co_await request.body_source->read(); read.status == BodyStatus::piece;
                     read = co_await request.body_source->read())
                    response.body += read.data;
                co_return response;
            },
            Body::streamed);
    }
};

// The router is searched once per request, on its head: what decides how the
// body is read also picks the handler, hit or miss.
TEST(HttpServerRouting, TheRouterIsSearchedOncePerRequest) {
    const auto searches = std::make_shared<std::atomic<int>>(0);
    RunningServer server(
        {.body_limit = 16, .factory = [searches] { return std::make_unique<GuardCountingApp>(searches); }});
    const struct {
        const char* name;
        std::string raw;
        unsigned status;
        const char* body;
    } cases[] = {
        {"a body read whole", post_head("/whole", length_header(5)) + "hello", 200, "whole=hello"},
        {"a streamed body over the limit", post_head("/streamed", length_header(20)) + "twenty bytes of body",
         200, "streamed=twenty bytes of body"},
        {"refused by the scope", post_head("/whole", "X-Refuse: 1\r\n" + length_header(5)) + "hello", 404, ""},
    };
    Client client(server.port(), false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        searches->store(0);
        const Reply reply = client.request(c.raw);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(searches->load(), 1);
    }
}

// A streamed body arrives whole and in order however it is framed and cut,
// with no size limit, and the connection then serves the next request.
TEST_P(HttpServerStreamedBody, ArrivesWholeInAnyFramingAndKeepsTheConnection) {
    const bool tls = GetParam();
    RunningServer server({.body_limit = 16, .tls = tls ? rsa_tls() : nullptr});
    const std::string big = answer_bytes(300 * 1024 + 3);
    std::vector<std::string> bytewise;
    const std::string chunked = "5;ext=\"a b\"\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n";
    for (const char c : chunked) bytewise.emplace_back(1, c);
    bytewise.front() = post_head("/stream/all", kChunked) + bytewise.front();
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string body;
    };
    const Case cases[] = {
        {"length, with the head", {post_head("/stream/all", length_header(5)) + "hello"}, "hello"},
        {"length, far over the limit, in parts",
         {post_head("/stream/all", length_header(big.size())), big.substr(0, 1000), big.substr(1000, 200000),
          big.substr(201000)},
         big},
        {"chunked with an extension and a trailer", {post_head("/stream/all", kChunked) + chunked}, "hello world"},
        {"chunked, byte by byte", bytewise, "hello world"},
        {"chunked, over the limit",
         {post_head("/stream/all", kChunked) + "30000\r\n" + big.substr(0, 0x30000) + "\r\n0\r\n\r\n"},
         big.substr(0, 0x30000)},
        {"empty by length", {post_head("/stream/all", length_header(0))}, ""},
        {"empty chunked", {post_head("/stream/all", kChunked) + "0\r\n\r\n"}, ""},
        {"no body at all", {post_head("/stream/all", "")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port(), tls);
        for (const auto& w : c.writes) client.send(w);
        const Reply reply = client.read();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_TRUE(reply.body == "outcome=end\nbody=" + c.body) << reply.body.substr(0, 100);
        EXPECT_EQ(reply.header("Connection"), std::nullopt);
        EXPECT_EQ(client.request(get("/echo")).status, 200u);
    }
}

// A body left unread, or one that breaks its framing, is not taken for the
// next request: the answer goes out and the connection closes.
TEST_P(HttpServerStreamedBody, AnUnreadOrBrokenBodyClosesTheConnectionAfterTheAnswer) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    struct Case {
        const char* name;
        std::string request;
        std::string body;  // the answer's
        std::string body_too = body;  // or this one
    };
    const Case cases[] = {
        {"one piece read of more", post_head("/stream/one", length_header(10)) + "abc", "outcome=piece\nbody=abc"},
        {"nothing read", post_head("/stream/none", length_header(5)) + "hello" + get("/echo"),
         "outcome=piece\nbody="},
        {"a chunk size that is no number", post_head("/stream/all", kChunked) + "zz\r\nhello\r\n",
         "outcome=framing\nbody="},
        // The piece before the fault arrives when the fault is seen with it.
        {"a chunk longer than its size", post_head("/stream/all", kChunked) + "2\r\nhello\r\n0\r\n\r\n",
         "outcome=framing\nbody=", "outcome=framing\nbody=he"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port(), tls);
        const Reply reply = client.request(c.request);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_TRUE(reply.body == c.body || reply.body == c.body_too) << reply.body;
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(client.closed());
    }
}

TEST_P(HttpServerStreamedBody, AClientThatGoesMidBodyEndsTheReadsAsGone) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    Client client(server.port(), tls);
    client.send(post_head("/stream/all", length_header(1000)) + "0123456789");
    client.leave(false);
    ASSERT_TRUE(server.state().wait_outcomes(1));
    std::lock_guard lock(server.state().mutex);
    EXPECT_EQ(server.state().body_outcomes.front(), "gone");
}

// A client that stops sending mid-body ends the reads with a time-out, and
// the connection with it: nobody reads an answer there.
TEST_P(HttpServerStreamedBody, AStalledBodyEndsInATimeOut) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr, .stream_read_timeout = std::chrono::milliseconds(300)});
    Client client(server.port(), tls);
    client.send(post_head("/stream/all", length_header(1000)) + "0123456789");
    ASSERT_TRUE(server.state().wait_outcomes(1));
    {
        std::lock_guard lock(server.state().mutex);
        EXPECT_EQ(server.state().body_outcomes.front(), "timeout");
    }
    EXPECT_ANY_THROW(client.read());
}

// Bodies that trickle in (a byte now and then, each well within the read
// time-out) fall below the least rate once the window has passed: their reads
// end in a time-out and their connections close. They held all the
// connections their peer may hold; once they are gone, it is served again.
TEST_P(HttpServerStreamedBody, TricklingBodiesAreClosedAndTheirPeerServedAgain) {
    const bool tls = GetParam();
    constexpr std::size_t kShare = 20;
    RunningServer server({.tls = tls ? rsa_tls() : nullptr,
                          .stream_rate_window = std::chrono::seconds(1),
                          .connections_per_peer = kShare});
    TestState& state = server.state();
    std::vector<std::unique_ptr<Client>> slow;
    for (std::size_t i = 0; i < kShare; ++i) {
        slow.push_back(std::make_unique<Client>(server.port(), tls));
        slow.back()->send(post_head("/stream/all", length_header(1000)) + "x");
    }
    ASSERT_TRUE(state.wait_streams(kShare));

    // A byte every 100 ms from each, until the server has ended them all.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    const auto all_ended = [&] {
        std::lock_guard lock(state.mutex);
        return state.body_outcomes.size() >= kShare;
    };
    while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
        for (auto& client : slow) {
            try {
                client->send("x");
            } catch (const std::exception&) {
                // closed by the server
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.body_outcomes, std::vector<std::string>(kShare, "timeout"));
    }
    for (auto& client : slow) EXPECT_TRUE(client->closed());

    // A body that comes at once is served whole.
    Client fresh(server.port(), tls);
    const std::string big = answer_bytes(300 * 1024);
    const Reply reply = fresh.request(post_head("/stream/all", length_header(big.size())) + big);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body == "outcome=end\nbody=" + big);
    EXPECT_EQ(fresh.request(get("/echo")).status, 200u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerStreamedBody, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// "100 Continue" goes out at the first read only: a handler that answers
// without reading never makes the client send its body.
TEST(HttpServerStreamedBody, ContinueIsSentAtTheFirstReadOnly) {
    RunningServer server({});
    {
        Client client(server.port(), false);
        client.send(post_head("/stream/all", "Expect: 100-continue\r\n" + length_header(5)));
        EXPECT_EQ(client.read().status, 100u);
        const Reply reply = client.request("hello");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "outcome=end\nbody=hello");
    }
    {
        Client client(server.port(), false);
        client.send(post_head("/stream/none", "Expect: 100-continue\r\n" + length_header(100000000)));
        const Reply reply = client.read();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(client.closed());
    }
}

// An answer given before the body is read reaches a client that is still
// sending a large body: the server closes lingering (it stops sending, then
// reads and drops the rest), instead of resetting the connection under the
// answer the client has not read yet.
TEST_P(HttpServerStreamedBody, AnEarlyAnswerReachesAClientStillSendingItsBody) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    const std::size_t size = 32 * 1024 * 1024;
    Client client(server.port(), tls);
    const auto streamed = client.send_reading(post_head("/stream/none", length_header(size)) + std::string(size, 'b'));
    EXPECT_EQ(streamed.reply.status, 200u);
    EXPECT_EQ(streamed.reply.body, "outcome=piece\nbody=");
    EXPECT_EQ(streamed.reply.header("Connection"), "close");
    EXPECT_TRUE(streamed.sent_whole);
    EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace vrk::http
