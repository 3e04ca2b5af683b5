// The HTTP server over loopback: plain and TLS round trips, framing, the
// Host rule, body limits, keep-alive, failing handlers, workers, stopping
// and binding.
#include "server_client.hpp"

namespace vrk::http {
namespace {

using namespace server_test;

// The fixture holds no state: its parameter only chooses the transport, true for TLS, and each
// test starts its own server with it.
class HttpServerRoundTrip : public ::testing::TestWithParam<bool> {};

// Checks the round trip through the echo answer, which gives back method, target, headers and body
// as the handler saw them. The target keeps its "%20" and "%2F" undecoded, and both X-Zeta fields
// stay, in the order and letter case they were sent.
TEST_P(HttpServerRoundTrip, EchoesTheRequestAndKeepsTheConnection) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    Client client(server.port(), tls);

    // Content-Length must stay 11, the size of "hello world": with a larger value the server would
    // wait for more body, with a smaller one the rest would be taken for the next request.
    const Reply first = client.request(
        "POST /v3/echo%20it?a=1&b=%2F HTTP/1.1\r\nHost: localhost\r\nX-Zeta: 1\r\nx-alpha: 2\r\nX-Zeta: 3\r\n"
        "Content-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body,
              "POST\n/v3/echo%20it?a=1&b=%2F\nHost: localhost\nX-Zeta: 1\nx-alpha: 2\nX-Zeta: 3\n"
              "Content-Length: 11\ntoo_large=0\nbody=hello world");
    EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
    EXPECT_EQ(first.header("Content-Type"), "text/plain");

    // The same connection serves the next request; a method the server does not know passes as text.
    const Reply second = client.request("PURGE /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "PURGE\n/x\nHost: localhost\ntoo_large=0\nbody=");
}

// An answer of 300 * 1024 = 307200 bytes must arrive whole both when the connection stays open and
// when it closes right after, where a close that came too early would cut off the end.
TEST_P(HttpServerRoundTrip, LargeAnswersArriveWhole) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    for (const bool keep_alive : {true, false}) {
        SCOPED_TRACE(keep_alive ? "keep-alive" : "close");
        Client client(server.port(), tls);
        const Reply reply = client.request("GET /big HTTP/1.1\r\nHost: localhost\r\n" +
                                           std::string(keep_alive ? "" : "Connection: close\r\n") + "\r\n");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, std::string(300 * 1024, 'y'));
        // With "Connection: close" there is no connection left to ask again.
        if (!keep_alive) continue;
        // The connection's TLS state goes on after records sealed a block at a time.
        const Reply again = client.request(get("/big"));
        EXPECT_EQ(again.status, 200u);
        EXPECT_EQ(again.body, std::string(300 * 1024, 'y'));
        // A short answer after two large ones: bytes left over from them would show up in front of
        // this one and spoil it.
        const Reply small = client.request(get("/shape"));
        EXPECT_EQ(small.body, "shaped");
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(HttpServerResponse, KeepsHeaderOrderAndDropsWhatWouldBreakFraming) {
    RunningServer server({});
    Client client(server.port(), false);

    const Reply shaped = client.request(get("/shape"));
    EXPECT_EQ(shaped.status, 201u);
    EXPECT_EQ(shaped.body, "shaped");
    // The whole list is compared, so a header added, lost, merged or reordered fails the test. The
    // length 6 is that of "shaped".
    std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Zeta", "1"}, {"x-alpha", "2"}, {"X-Zeta", "3"}, {"X-Good", "ok"}, {"Content-Length", "6"}};
    EXPECT_EQ(shaped.headers, expected);

    const Reply empty = client.request(get("/no-content"));
    EXPECT_EQ(empty.status, 204u);
    EXPECT_EQ(empty.body, "");
    // HTTP allows no Content-Length in a 204 answer, so its absence is checked as well as the
    // empty body.
    EXPECT_FALSE(empty.header("Content-Length"));

    // A HEAD answer tells the length of the body it leaves out.
    client.send("HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // A HEAD answer has a Content-Length but no body behind it, so the read has to be told not to
    // wait for one.
    const Reply head = client.read(true);
    EXPECT_EQ(head.status, 200u);
    // The length is that of the echo body a handler would give for HEAD: 5 + 6 + 16 + 12 + 5 = 44
    // bytes.
    EXPECT_EQ(head.header("Content-Length"),
              std::to_string(std::string("HEAD\n/echo\nHost: localhost\ntoo_large=0\nbody=").size()));

    // Framing stayed right: the connection still serves, pipelined requests in order.
    client.send(get("/echo?first") + get("/echo?second"));
    // Both requests left in one send, so the second may already be waiting when the first is
    // answered. The differing queries tell the answers apart if their order were wrong.
    EXPECT_TRUE(client.read().body.starts_with("GET\n/echo?first\n"));
    EXPECT_TRUE(client.read().body.starts_with("GET\n/echo?second\n"));
}

// Runs each request on a connection of its own and then checks what became of that connection:
// HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay, and a request
// that cannot be parsed closes it, as nobody can tell where the next one would begin.
TEST(HttpServerKeepAlive, ClosesWhenTheRequestAsksOrCannotBeParsed) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        bool closes;
    };
    // The oversized head carries a field of 70 * 1024 = 71680 bytes. "ZZ" is no hexadecimal size,
    // and in the last case the chunk of size 2 is followed by "yy" where its line end should be.
    const Case cases[] = {
        {"http/1.1 default", get("/echo"), 200, false},
        {"connection close", get("/echo", "Connection: close\r\n"), 200, true},
        {"http/1.0", "GET /echo HTTP/1.0\r\n\r\n", 200, true},
        {"http/1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
        {"not http", "THIS IS NOT HTTP\r\n\r\n", 400, true},
        {"head too large", get("/echo", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431, true},
        {"bad chunk size",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nxx\r\n0\r\n\r\n", 400,
         true},
        {"bad chunk end",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxxyy\r\n0\r\n\r\n", 400,
         true},
    };
    RunningServer server({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port(), false);
        EXPECT_EQ(client.request(c.request).status, c.status);
        if (c.closes) {
            EXPECT_TRUE(client.closed());
        } else {
            // A second answer on the same connection is the proof that it was kept open.
            EXPECT_EQ(client.request(get("/echo")).status, 200u);
        }
    }
}

// RFC 9112: a body is framed by Transfer-Encoding only for a single, unfolded
// "chunked" on HTTP/1.1; every other Transfer-Encoding is refused with 400
// and the connection closed, before its body is read.
TEST(HttpServerFraming, OnlyASingleChunkedCodingFramesABody) {
    // One chunk of five bytes, then the chunk of size zero that ends the body.
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    // Ends without the blank line, so that each case can add its own fields and close the head
    // itself.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
    // Several refused cases also carry a Content-Length that fits "hello". A server that ignored
    // the odd coding and fell back to the length would answer 200, and the test would catch it.
    // The last case shows that folding as such is accepted in another field.
    const struct {
        const char* name;
        std::string request;
        bool served;
    } cases[] = {
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n" + chunks, true},
        {"upper case, blanks", post + "Transfer-Encoding:  CHUNKED \t\r\n\r\n" + chunks, true},
        {"xchunked with a length", post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", false},
        {"identity", post + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", false},
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, false},
        {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunks, false},
        {"chunked twice in one", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunks, false},
        {"chunked in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         false},
        {"trailing comma", post + "Transfer-Encoding: chunked,\r\n\r\n" + chunks, false},
        {"empty", post + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello", false},
        {"folded", post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n" + chunks, false},
        {"folded from an empty line", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunks, false},
        {"folded onto a blank line", post + "Transfer-Encoding: chunked\r\n \r\n\r\n" + chunks, false},
        {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, false},
        {"a folded other field", post + "X-Note: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", true},
    };
    RunningServer server({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port(), false);
        const Reply reply = client.request(c.request);
        if (c.served) {
            EXPECT_EQ(reply.status, 200u);
            // The decoded "hello" shows that the chunk sizes and line ends were taken out and did
            // not reach the handler.
            EXPECT_TRUE(reply.body.ends_with("body=hello")) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, "");
            // The connection has to close because the bytes after the refused head have no agreed
            // end and could otherwise be read as a new request.
            EXPECT_TRUE(client.closed());
        }
    }
}

// DNS rebinding: a request whose Host names another machine gets a bare 400
// and its connection closes; the names of this machine are served. HTTP/1.1
// requires one Host (RFC 9112): none, or two, is refused the same way.
TEST(HttpServerHost, OnlyRequestsForThisMachineAreServed) {
    RunningServer server({.host_names = {"vrk.example.org"}});
    // The system picks the port when the server binds, so the cases that name it can only be built
    // once the server is up.
    const std::string port = std::to_string(server.port());
    std::array<char, 256> name{};
    // One byte less than the array is offered, and the array starts zeroed, so the name ends in a
    // null even if it fills the space given.
    ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
    const std::string host_name(name.data());
    const struct {
        std::string host_headers;  // as sent
        bool served;
    } cases[] = {
        {"", false},  // no Host at all
        {"Host: localhost\r\n", true},
        {"Host: localhost:" + port + "\r\n", true},
        {"Host: LocalHost.:" + port + "\r\n", true},
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: 127.0.0.1\r\n", true},
        {"Host: 127.8.9.10:" + port + "\r\n", true},
        {"Host: [::1]:" + port + "\r\n", true},
        {"Host: [::ffff:127.0.0.1]\r\n", true},
        {"Host: vrk.example.org:" + port + "\r\n", true},
        {"Host: VRK.example.org\r\n", true},
        {"Host: " + host_name + ":" + port + "\r\n", true},
        {"Host: rebind.example:" + port + "\r\n", false},
        {"Host: rebind.example\r\n", false},
        {"Host: localhost.rebind.example\r\n", false},
        {"Host: example.org\r\n", false},
        {"Host: localhost:1\r\n", false},
        {"Host: localhost:\r\n", false},
        {"Host: localhost:" + port + "x\r\n", false},
        {"Host: ::1\r\n", false},
        {"Host: [localhost]\r\n", false},
        {"Host: 10.1.2.3:" + port + "\r\n", false},
        {"Host: \r\n", false},
        {"Host: localhost\r\nHost: localhost\r\n", false},
        {"Host: localhost\r\nHost: rebind.example\r\n", false},
        {"Host: localhost\r\nhost: localhost:" + port + "\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_headers);
        Client client(server.port(), false);
        const Reply reply = client.request("GET /echo HTTP/1.1\r\n" + c.host_headers + "\r\n");
        if (c.served) {
            EXPECT_EQ(reply.status, 200u);
            // The follow-up request shows that a served Host leaves the connection open.
            EXPECT_EQ(client.request(get("/echo")).status, 200u);
        } else {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, "");
            EXPECT_TRUE(client.closed());
        }
    }
    // HTTP/1.0 has no Host to require; one it gives is checked all the same.
    const struct {
        std::string host_headers;
        unsigned status;
    } old_cases[] = {{"", 200}, {"Host: localhost\r\n", 200}, {"Host: rebind.example\r\n", 400},
                     {"Host: localhost\r\nHost: localhost\r\n", 400}};
    for (const auto& c : old_cases) {
        SCOPED_TRACE("HTTP/1.0 " + c.host_headers);
        Client client(server.port(), false);
        EXPECT_EQ(client.request("GET /echo HTTP/1.0\r\n" + c.host_headers + "\r\n").status, c.status);
        // This holds for both outcomes: a served HTTP/1.0 request closes because it did not ask
        // for keep-alive, a refused one because of the 400.
        EXPECT_TRUE(client.closed());
    }
}

// A body over the limit is no error of the server's own: the handler still runs and answers 200,
// but sees too_large set and an empty body.
TEST(HttpServerBodyLimit, ABodyOverTheLimitIsNotReadAndClosesTheConnection) {
    struct Case {
        const char* name;
        std::string request;
        bool too_large;
        std::string body;
    };
    // Exactly as long as the body limit set below, so one byte more is already too large.
    const std::string limit_body(16, 'x');
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
    // Chunk sizes are hexadecimal: "a" and "6" make 10 + 6 = 16, which still fits, "a" and "7"
    // make 17, and "11" alone is 17.
    const Case cases[] = {
        {"length at the limit", post + "Content-Length: 16\r\n\r\n" + limit_body, false, limit_body},
        {"length one over", post + "Content-Length: 17\r\n\r\n" + limit_body + "y", true, ""},
        // Never sent: an answer proves the body was not awaited.
        {"huge length, body never sent", post + "Content-Length: 100000000\r\n\r\n", true, ""},
        {"chunked at the limit",
         post + "Transfer-Encoding: chunked\r\n\r\na\r\nxxxxxxxxxx\r\n6\r\nxxxxxx\r\n0\r\n\r\n", false, limit_body},
        {"chunked one over",
         post + "Transfer-Encoding: chunked\r\n\r\na\r\nxxxxxxxxxx\r\n7\r\nxxxxxxx\r\n0\r\n\r\n", true, ""},
        // The rest of this body never comes: the server stops at the chunk that passes the limit.
        {"chunked, over with more to come", post + "Transfer-Encoding: chunked\r\n\r\n11\r\nxxxxxxxxxxxxxxxxx\r\n",
         true, ""},
        {"empty body", post + "Content-Length: 0\r\n\r\n", false, ""},
    };
    RunningServer server({.body_limit = 16});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port(), false);
        const Reply reply = client.request(c.request);
        EXPECT_EQ(reply.status, 200u);
        // Flag and body are checked together at the end of the echo, so a body cut to the limit
        // would fail as well as one passed whole.
        const std::string tail = std::string("too_large=") + (c.too_large ? "1" : "0") + "\nbody=" + c.body;
        EXPECT_TRUE(reply.body.ends_with(tail)) << reply.body;
        if (c.too_large) {
            // The unread rest of the body may still be on its way, so the connection cannot carry
            // another request and the answer says so.
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_TRUE(client.closed());
        } else {
            EXPECT_EQ(client.request(get("/echo")).status, 200u);
        }
    }
}

// The client sends all 4000 bytes along with the head while the server takes at most 16, so the
// answer has to get through over TLS with much of the body unread.
TEST(HttpServerBodyLimit, TooLargeOverTlsStillAnswers) {
    RunningServer server({.body_limit = 16, .tls = rsa_tls()});
    Client client(server.port(), true);
    const Reply reply =
        client.request("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4000\r\n\r\n" +
                       std::string(4000, 'z'));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.ends_with("too_large=1\nbody=")) << reply.body;
    EXPECT_TRUE(client.closed());
}

TEST(HttpServerBodyLimit, ExpectContinueIsAnsweredBeforeTheBodyOnlyWhenItWillBeRead) {
    RunningServer server({.body_limit = 16});
    {
        Client client(server.port(), false);
        // Only the head goes out here. The body follows after the 100, and the final answer comes
        // on the same connection.
        client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(client.read().status, 100u);
        const Reply reply = client.request("hello");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_TRUE(reply.body.ends_with("too_large=0\nbody=hello")) << reply.body;
    }
    {
        Client client(server.port(), false);
        const Reply reply = client.request(
            "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
        // With a length of 17 against a limit of 16 the first answer to arrive is already the
        // final one. A "100 Continue" sent before it would show up here as status 100.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_TRUE(reply.body.ends_with("too_large=1\nbody=")) << reply.body;
    }
}

TEST(HttpServerHandlerFailure, AThrowingHandlerGets500AndTheServerKeepsServing) {
    // Declared before the server, so it is destroyed after it and captures for the server's whole
    // life.
    test::LogCapture log("vrk_api::http=error");
    RunningServer server({});
    Client client(server.port(), false);
    const Reply failed = client.request(get("/throw"));
    EXPECT_EQ(failed.status, 500u);
    // The exception's text goes to the log, checked below, and not to the client.
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.header("Content-Length"), "0");
    // The same connection goes on serving after the 500, and so does a new one below: the
    // exception ends neither the connection nor the worker.
    EXPECT_EQ(client.request(get("/echo")).status, 200u);
    Client other(server.port(), false);
    EXPECT_EQ(other.request(get("/echo")).status, 200u);

    const std::string text = log.text();
    EXPECT_NE(text.find("ERROR vrk_api::http::server: request handler failed"), std::string::npos) << text;
    EXPECT_NE(text.find("boom in handler"), std::string::npos) << text;
}

TEST(HttpServerWorkers, SuspendedHandlersDoNotBlockTheirWorkers) {
    RunningServer server({.workers = 2});
    TestState& state = server.state();

    Client held_a(server.port(), false);
    Client held_b(server.port(), false);
    held_a.send(get("/hold"));
    held_b.send(get("/hold"));
    // Both requests must be held before anything else is checked, or the later ones might find a
    // worker that is still free.
    ASSERT_TRUE(state.wait_held(2));
    {
        // Handlers run on the worker threads, so what they record is read under the state's mutex.
        std::lock_guard lock(state.mutex);
        // One application per worker, each built on its own thread, and one held request on each.
        ASSERT_EQ(state.app_threads.size(), 2u);
        EXPECT_NE(state.app_threads[0], state.app_threads[1]);
        // Comparing sets shows how the load was spread: two held requests on one worker would
        // leave a single thread id here.
        EXPECT_EQ(state.held_threads, std::set<std::thread::id>(state.app_threads.begin(), state.app_threads.end()));
    }

    // Each worker already has a suspended handler, so these are answered only if suspending gives
    // the thread back.
    for (int i = 0; i < 4; ++i) {
        Client other(server.port(), false);
        EXPECT_EQ(other.request(get("/echo")).status, 200u) << i;
    }

    // Has to come before the reads below, since the held handlers give no answer until they are
    // released.
    state.release_all();
    EXPECT_EQ(held_a.read().body, "released");
    EXPECT_EQ(held_b.read().body, "released");
}

TEST(HttpServerStop, StopDoesNotWaitForSuspendedRequests) {
    RunningServer server({.workers = 2});
    Client held_a(server.port(), false);
    Client held_b(server.port(), false);
    held_a.send(get("/hold"));
    held_b.send(get("/hold"));
    // Makes sure that both handlers are suspended when the stop comes; otherwise the test could
    // pass without having any request to abandon.
    ASSERT_TRUE(server.state().wait_held(2));

    server.server().stop();
    ASSERT_TRUE(server.ended());
    EXPECT_TRUE(held_a.closed());
    EXPECT_TRUE(held_b.closed());
    // Nothing listens any more.
    boost::system::error_code ec;
    asio::io_context context;
    tcp::socket socket(context);
    // Given an error code, connect reports the expected refusal there instead of throwing.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_TRUE(ec);
}

// Uses a bare Server so that the test itself sets the order bind, stop, run. The stop must be
// remembered until `run` starts, as nothing stops the server afterwards.
TEST(HttpServerStop, StopBeforeRunMakesRunReturn) {
    Server server({.listen_address = "127.0.0.1:0", .factory = test_factory(std::make_shared<TestState>())});
    ASSERT_EQ(server.bind(), std::nullopt);
    server.stop();
    // `done` is declared after `server`, so its destructor, which waits for the task, runs while
    // the server still exists.
    auto done = std::async(std::launch::async, [&] { server.run(); });
    EXPECT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
}

TEST(HttpServerStop, TerminationSignalStopsTheServer) {
    RunningServer server({.stop_on_signals = true});
    Client client(server.port(), false);
    // A served request shows `run` is past its set-up, signal handling included.
    ASSERT_EQ(client.request(get("/echo")).status, 200u);
    // The signal goes to the whole test process, which it ends by default, so without the server's
    // handling the test run itself would die here.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(server.ended());
}

// The second of three factory calls fails, whichever worker makes it. `run` has to end with that
// exception rather than serve with the workers that are left.
TEST(HttpServerStartUp, AFailingFactoryStopsRunWithItsException) {
    // Atomic because each worker builds its application on its own thread, so the calls may
    // overlap.
    std::atomic<int> calls{0};
    Server server({.listen_address = "127.0.0.1:0", .workers = 3, .factory = [&]() -> std::unique_ptr<Application> {
                       if (++calls == 2) throw std::runtime_error("no application");
                       return std::make_unique<TestApp>(std::make_shared<TestState>());
                   }});
    ASSERT_EQ(server.bind(), std::nullopt);
    auto done = std::async(std::launch::async, [&] { server.run(); });
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    // The future keeps the exception that left `run` and throws it again here.
    EXPECT_THROW(done.get(), std::runtime_error);
    // One call per worker: the failure of one does not keep the others from being started.
    EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServerBind, RefusesAddressesThatAreNotHostAndPort) {
    // Among them are a missing host or port, 65536, which is one past the highest port, trailing
    // text after the number, and IPv6 addresses without brackets or without a port.
    const char* addresses[] = {"127.0.0.1", "127.0.0.1:", ":8080", "127.0.0.1:abc", "127.0.0.1:65536",
                               "127.0.0.1:-1", "127.0.0.1:80x", "::1:8080", "", "[::1]"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        Server server({.listen_address = address, .factory = test_factory(std::make_shared<TestState>())});
        const auto why = server.bind();
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find("expected host:port"), std::string::npos) << *why;
        // A failed bind leaves the port at 0, and `run` throws rather than serve without a
        // listening socket.
        EXPECT_EQ(server.port(), 0);
        EXPECT_THROW(server.run(), std::logic_error);
    }
}

TEST(HttpServerBind, APortInUseIsAnError) {
    Server first({.listen_address = "127.0.0.1:0", .factory = test_factory(std::make_shared<TestState>())});
    ASSERT_EQ(first.bind(), std::nullopt);
    // Were this 0, the second server would ask for any free port and bind without a conflict.
    ASSERT_NE(first.port(), 0);
    Server second({.listen_address = "127.0.0.1:" + std::to_string(first.port()),
                   .factory = test_factory(std::make_shared<TestState>())});
    const auto why = second.bind();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("in use"), std::string::npos) << *why;
}

TEST(HttpServerBind, ANameIsResolved) {
    Server server({.listen_address = "localhost:0", .factory = test_factory(std::make_shared<TestState>())});
    ASSERT_EQ(server.bind(), std::nullopt);
    // Port 0 asks the system for a free one, and `port` gives the number really bound.
    EXPECT_NE(server.port(), 0);
}

TEST(HttpServerBind, RefusesATlsContextWithoutKeyAndCertificate) {
    auto tls = std::make_shared<TlsContext>();
    // Only the key is loaded, so the context lacks its certificate. The fault is reported by
    // `bind`, before any client could fail in a handshake.
    ASSERT_EQ(tls->load_private_key(certificates().rsa_key), std::nullopt);
    Server server(
        {.listen_address = "127.0.0.1:0", .tls = tls, .factory = test_factory(std::make_shared<TestState>())});
    EXPECT_TRUE(server.bind().has_value());
}

}  // namespace
}  // namespace vrk::http
