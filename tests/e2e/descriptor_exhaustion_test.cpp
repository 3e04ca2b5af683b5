// vrk-api out of file descriptors: more client connections than its limit
// allows must never end the process, and the descriptors come back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::open_descriptors;
using vrk::test::wait_until;

constexpr int kConnections = 1100;
// Below the connections one account may hold (256), so that this one client
// runs the server out of descriptors before it meets that cap.
constexpr rlim_t kApiLimit = 200;

// One client connection to 127.0.0.1:port; TLS begun (the client's first
// message sent) without waiting for the server.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    ~Connection() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<Connection> open_connection(SSL_CTX* ctx, int port) {
    auto c = std::make_unique<Connection>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        return nullptr;
    pollfd p{c->fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return nullptr;
    c->ssl = SSL_new(ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_connect_state(c->ssl);
    (void)SSL_do_handshake(c->ssl);  // sends the client hello; the rest comes when the server answers
    return c;
}

// Waits (until `until`) for what an SSL call that failed with `error` needs.
bool wait_for(Connection& c, int error, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{c.fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

// Drives the handshake of `c` to its end within `bound`.
bool handshake(Connection& c, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (int rc; (rc = SSL_do_handshake(c.ssl)) != 1;)
        if (!wait_for(c, SSL_get_error(c.ssl, rc), until)) return false;
    return true;
}

// Sends `request` on the established `c` and reads the answer's status line;
// 0 when there is none within `bound`.
int exchange(Connection& c, const std::string& request, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto wait = [&](int error) { return wait_for(c, error, until); };
    std::size_t sent = 0;
    while (sent < request.size()) {
        const int rc = SSL_write(c.ssl, request.data() + sent, static_cast<int>(request.size() - sent));
        if (rc > 0) {
            sent += static_cast<std::size_t>(rc);
        } else if (!wait(SSL_get_error(c.ssl, rc))) {
            return 0;
        }
    }
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n") == std::string::npos) {
        const int rc = SSL_read(c.ssl, buffer, sizeof buffer);
        if (rc > 0) {
            answer.append(buffer, static_cast<std::size_t>(rc));
        } else if (!wait(SSL_get_error(c.ssl, rc))) {
            return 0;
        }
    }
    // "HTTP/1.1 200 OK"
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST(DescriptorExhaustion, MoreConnectionsThanDescriptorsNeverEndTheProcess) {
    // This test program holds every connection itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kConnections + 200)
        GTEST_SKIP() << "the hard descriptor limit is too low for this test";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    ApiInstance api({.scenario = {{"readers", json::array()}}});
    ASSERT_NE(api.port(), 0) << api.output();
    const pid_t pid = api.process().pid();
    // Soft and hard, so raising it at start-up would do nothing.
    const rlimit lowered{kApiLimit, kApiLimit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

    // Idle: after one card request and once its channel is gone.
    ASSERT_EQ(api.get("/v3/readers").status, 200);
    std::this_thread::sleep_for(1s);
    const std::size_t idle = open_descriptors(pid);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const std::string request = "GET /v3/readers HTTP/1.1\r\nHost: localhost\r\nX-CSRF-Token: " +
                                vrk::test::client_marker() + "\r\n\r\n";
    {
        std::vector<std::unique_ptr<Connection>> held;
        auto first = open_connection(ctx.get(), api.port());
        ASSERT_TRUE(first);
        // Handshake done while descriptors are plenty; the request comes later.
        ASSERT_TRUE(handshake(*first, 10s));
        for (int i = 1; i < kConnections; ++i) {
            auto c = open_connection(ctx.get(), api.port());
            ASSERT_TRUE(c) << "connection " << i;
            held.push_back(std::move(c));
        }
        // Let the server take what it will.
        EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) + 2 * 64 >= kApiLimit; }, 10s))
            << open_descriptors(pid) << " open";
        const int status = exchange(*first, request, 20s);
        EXPECT_TRUE(status == 200 || status == 503) << "status " << status << "\n" << api.output();
        EXPECT_FALSE(api.process().has_exited()) << api.output();
    }
    EXPECT_FALSE(api.process().has_exited()) << api.output();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::size_t now = open_descriptors(pid);
            return now <= idle + 10 && now + 10 >= idle;
        },
        40s))
        << open_descriptors(pid) << " open, " << idle << " when idle";
    // Still serving.
    EXPECT_EQ(api.get("/v3/readers").status, 200);
}

}  // namespace
