/*
 * Tries the free port search against real loopback sockets, in its sequential and its random mode.
 * A listener held open makes a port busy, and a helper finds a run of free ports so that the
 * sequential results can be predicted. The outcome depends on the machine, since another process
 * may take a port between the probe and the search.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commons/utils/free_port.hpp"

namespace vrk::commons::utils {
namespace {

// Holds a listener on 127.0.0.1 for the test's lifetime; port 0 picks any.
class Listener {
public:
    // A failed bind or listen does not throw; tests have to check ok() before they rely on the
    // port.
    explicit Listener(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
        // With port 0 the system picks the number at bind, so it has to be read back.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A small run of ports that are free right now, for the sequential cases.
std::uint16_t free_run_start(int length) {
    // The last start tried is 64987, so adding a small length stays within 16 bits.
    for (std::uint32_t p = 58000; p < 65000; p += 17) {
        bool all = true;
        for (int i = 0; i < length && all; ++i) all = is_port_free(static_cast<std::uint16_t>(p + i));
        if (all) return static_cast<std::uint16_t>(p);
    }
    return 0;
}

TEST(FreePort, SequentialSearchSkipsExcludedAndBusyPorts) {
    const auto start = free_run_start(6);
    ASSERT_NE(start, 0);
    const std::uint16_t excluded[] = {start};
    EXPECT_EQ(get_rnd_free_port(start, start + 5, excluded, false), start + 1);

    Listener busy(start + 1);
    ASSERT_TRUE(busy.ok());
    // The first port is excluded and the second now busy, so the third is next.
    EXPECT_EQ(get_rnd_free_port(start, start + 5, excluded, false), start + 2);
}

TEST(FreePort, RandomSearchStaysInRangeAndAvoidsExcluded) {
    const std::uint16_t excluded[] = {60000, 60001};
    for (int i = 0; i < 50; ++i) {
        const auto port = get_rnd_free_port(55000, 65535, excluded, true);
        ASSERT_TRUE(port);
        EXPECT_GE(*port, 55000);
        EXPECT_NE(*port, 60000);
        EXPECT_NE(*port, 60001);
    }
    // A reversed range gives nullopt in random mode, whereas the sequential mode below ends the
    // process.
    EXPECT_EQ(get_rnd_free_port(60010, 60000, {}, true), std::nullopt);
}

TEST(FreePortDeathTest, NoFreeCandidateEndsTheProcess) {
    Listener busy;
    ASSERT_TRUE(busy.ok());
    // The only candidate is held by the listener, so the search runs out and exits with code 1.
    EXPECT_EXIT(get_rnd_free_port(busy.port(), busy.port(), {}, false), testing::ExitedWithCode(1), "No free port");
    EXPECT_EXIT(get_rnd_free_port(60010, 60000, {}, false), testing::ExitedWithCode(1), "No free port");
}

}  // namespace
}  // namespace vrk::commons::utils
