// What a hostile page or local program may send to vrk-api over plain HTTP
// (--http): a Host of another name (DNS rebinding), request framings a peer
// could read otherwise than we do, preflights for methods no route serves, and
// header values with a tab where only visible ASCII may stand.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_with_simulator.hpp"
#include "support/ports.hpp"

namespace {

using nlohmann::json;

// One request written as raw bytes on a fresh connection; the bytes read
// until the server closes it (at most 15 s), and whether it did.
struct RawAnswer {
    std::string text;
    bool closed = false;
    unsigned status() const { return text.size() >= 12 ? std::stoul(text.substr(9, 3)) : 0; }
    std::string body() const {
        const auto end = text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : text.substr(end + 4);
    }
    bool has_header(const std::string& name) const { return text.find("\r\n" + name + ":") != std::string::npos; }
};

RawAnswer send_raw(int port, const std::string& request, bool until_closed = true) {
    RawAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval bound{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ADD_FAILURE() << "cannot connect";
        return answer;
    }
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            answer.closed = true;
            break;
        }
        if (n < 0) break;  // the time bound: still open
        answer.text.append(buffer, static_cast<std::size_t>(n));
        if (!until_closed && answer.text.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    return answer;
}

class HostileRequests : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.scenario = {{"readers", json::array()}}, .args = {"--http"}}); }
    static int port() { return api().port(); }
    static std::string marker() { return "X-CSRF-Token: " + vrk::test::client_marker() + "\r\n"; }
};

// A rebinding page reaches 127.0.0.1 under its own name: refused, so it cannot
// read a card with a same-origin request.
TEST_F(HostileRequests, OnlyRequestsNamingThisMachineAreServed) {
    const std::string p = std::to_string(port());
    const struct {
        std::string host;
        bool served;
    } cases[] = {
        {"localhost:" + p, true},   {"127.0.0.1:" + p, true},         {"localhost", true},
        {"rebind.example:" + p, false}, {"rebind.example", false}, {"localhost:" + std::to_string(port() + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto answer =
            send_raw(port(), "GET /v3/readers HTTP/1.1\r\nHost: " + c.host + "\r\n" + marker() + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.status(), c.served ? 200u : 400u) << answer.text;
        EXPECT_TRUE(answer.closed);
        if (!c.served) {
            EXPECT_EQ(answer.body(), "");
        }
    }
    // HTTP/1.1 requires one Host (RFC 9112): none, or two, is refused; HTTP/1.0 needs none.
    const struct {
        std::string head;
        unsigned status;
    } framed[] = {
        {"GET /v3/readers HTTP/1.1\r\n", 400},
        {"GET /v3/readers HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n", 400},
        {"GET /v3/readers HTTP/1.0\r\n", 200},
    };
    for (const auto& c : framed) {
        SCOPED_TRACE(c.head);
        const auto answer = send_raw(port(), c.head + marker() + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.status(), c.status) << answer.text;
        EXPECT_TRUE(answer.closed);
    }
}

// RFC 9112: only a final, single "chunked" on HTTP/1.1 frames a body by
// Transfer-Encoding; anything else is refused before the body is read.
TEST_F(HostileRequests, TransferEncodingsOtherThanChunkedAreRefusedAndClose) {
    const std::string config = "/v3/modules/pkcs11/apps/token/config";
    const std::string body = R"({"win":"x"})";
    const std::string head = "POST " + config + " HTTP/1.1\r\nHost: localhost\r\n" + marker() +
                             "Content-Type: application/json\r\n";
    const struct {
        const char* name;
        std::string request;
    } refused[] = {
        {"xchunked with a length", head + "Transfer-Encoding: xchunked\r\nContent-Length: 13\r\n\r\n" + body + "\r\n"},
        {"gzip before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\nb\r\n" + body + "\r\n0\r\n\r\n"},
        {"chunked twice", head + "Transfer-Encoding: chunked, chunked\r\n\r\nb\r\n" + body + "\r\n0\r\n\r\n"},
        {"folded", head + "Transfer-Encoding: identity\r\n chunked\r\n\r\nb\r\n" + body + "\r\n0\r\n\r\n"},
        {"folded from an empty line", head + "Transfer-Encoding:\r\n chunked\r\n\r\nb\r\n" + body + "\r\n0\r\n\r\n"},
        {"chunked on HTTP/1.0", "POST " + config + " HTTP/1.0\r\nHost: localhost\r\n" + marker() +
                                    "Transfer-Encoding: chunked\r\n\r\nb\r\n" + body + "\r\n0\r\n\r\n"},
        {"length before chunked", head + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n" + body},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto answer = send_raw(port(), c.request);
        EXPECT_EQ(answer.status(), 400u) << answer.text;
        EXPECT_EQ(answer.body(), "");
        EXPECT_TRUE(answer.closed);
    }
    // None of them reached the store.
    const auto stored = send_raw(port(), "GET " + config + " HTTP/1.1\r\nHost: localhost\r\n" + marker() +
                                             "Connection: close\r\n\r\n");
    EXPECT_NE(stored.body().find(R"("data":{})"), std::string::npos) << stored.text;
    // Plain chunked on HTTP/1.1 is served.
    const auto chunked = send_raw(port(), head + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\nb\r\n" + body +
                                              "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status(), 200u) << chunked.text;
    EXPECT_NE(chunked.body().find(R"("data":{"win":"x"})"), std::string::npos) << chunked.text;
    const auto reset = send_raw(port(), "PATCH " + config + "/reset HTTP/1.1\r\nHost: localhost\r\n" + marker() +
                                            "Connection: close\r\n\r\n");
    EXPECT_EQ(reset.status(), 200u) << reset.text;
}

TEST_F(HostileRequests, APreflightForAMethodNoRouteServesGetsNoAllowHeaders) {
    for (const std::string method : {"TRACE", "CONNECT", "GET", "PATCH"}) {
        SCOPED_TRACE(method);
        const bool served = method == "GET" || method == "PATCH";
        const auto answer = send_raw(port(), "OPTIONS /v3/readers HTTP/1.1\r\nHost: localhost\r\n"
                                             "Origin: http://localhost\r\nAccess-Control-Request-Method: " +
                                                 method + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status(), served ? 200u : 400u) << answer.text;
        EXPECT_EQ(answer.has_header("access-control-allow-methods"), served) << answer.text;
        EXPECT_EQ(answer.has_header("access-control-allow-origin"), served) << answer.text;
    }
}

// A URL parser drops a tab, so "http://local<TAB>host" would stand for an
// allowed origin and be echoed with its tab: it is refused like any origin
// not allowed, on a simple request and on a preflight.
TEST_F(HostileRequests, AnOriginWithATabIsRefused) {
    const std::string head = "HTTP/1.1\r\nHost: localhost\r\n" + marker();
    const auto allowed = send_raw(port(), "GET /v3/readers " + head + "Origin: http://localhost\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(allowed.status(), 200u) << allowed.text;
    EXPECT_NE(allowed.text.find("\r\naccess-control-allow-origin: http://localhost\r\n"), std::string::npos) << allowed.text;
    for (const std::string origin : {"http://local\thost", "http://localhost\t:3000", "http\t://localhost"}) {
        SCOPED_TRACE(origin);
        const auto simple = send_raw(port(), "GET /v3/readers " + head + "Origin: " + origin + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(simple.status(), 400u) << simple.text;
        EXPECT_EQ(simple.body(), "Origin is not allowed to make this request");
        EXPECT_FALSE(simple.has_header("access-control-allow-origin")) << simple.text;
        const auto preflight = send_raw(port(), "OPTIONS /v3/readers " + head + "Origin: " + origin +
                                                    "\r\nAccess-Control-Request-Method: GET\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(preflight.status(), 400u) << preflight.text;
        EXPECT_EQ(preflight.body(), "Origin is not allowed to make this request");
        EXPECT_FALSE(preflight.has_header("access-control-allow-origin")) << preflight.text;
    }
}

// With the JWT check on, a bearer header must be visible ASCII before the
// bypass list of the registry's callbacks is looked at: a tab in it is refused.
TEST(HostileBearer, ABearerHeaderWithATabIsRefusedOnTheBypassedRoutes) {
    vrk::test::ApiInstance api({.args = {"--http", "--ds.server_address", "127.0.0.1:" + std::to_string(vrk::test::unused_port()),
                                         "--enable.jwt"},
                                .env = {{"VRK_REG_TOKEN", "t0k"}}});
    ASSERT_GT(api.port(), 0) << api.output();
    const auto ask = [&](const std::string& path, const std::string& authorization) {
        return send_raw(api.port(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + authorization +
                                        "\r\nConnection: close\r\n\r\n");
    };
    for (const std::string path : {"/ru/nobody", "/clipboard"}) {
        SCOPED_TRACE(path);
        // Past the layer the route answers itself ("/clipboard": no clipboard text here).
        const auto passed = ask(path, "Bearer t0k");
        EXPECT_NE(passed.status(), 401u) << passed.text;
        EXPECT_NE(passed.body().find("\"success\""), std::string::npos) << passed.text;
        for (const std::string authorization : {"Bearer t0\tk", "Bearer \tt0k", "Bearer\tt0k"}) {
            const auto refused = ask(path, authorization);
            EXPECT_EQ(refused.status(), 401u) << refused.text;
            EXPECT_NE(refused.text.find("\r\nwww-authenticate: Bearer\r\n"), std::string::npos) << refused.text;
            EXPECT_EQ(refused.body(), "") << refused.text;
        }
    }
}

}  // namespace
