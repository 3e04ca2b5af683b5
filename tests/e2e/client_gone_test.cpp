// A card call whose HTTP client has gone is cancelled: the connection and its
// descriptors are freed at once, and the card-access service sees the call
// cancelled.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/tcp_sockets.hpp"

namespace {

using vrk::test::open_descriptors;

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGetReaders = "/reader.G_Reader_Service/getReaders";

class ClientGone : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.scenario = {{"methods", {{kGetReaders, {{"never", true}}}}}}}); }
};

// Sockets of process `pid` bound to `port` that the peer has closed but the
// process has not (CLOSE_WAIT). Other programs' sockets do not count: one of
// them may hold the same local port number on another address.
std::size_t close_wait_on(pid_t pid, int port) {
    const auto held = vrk::test::socket_inodes(pid);
    const auto sockets = vrk::test::tcp_sockets();
    return std::count_if(sockets.begin(), sockets.end(), [&](const auto& socket) {
        return socket.local_port == port && socket.state == "08" && held.contains(socket.inode);
    });
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

TEST_F(ClientGone, CardCallsOfClientsThatGaveUpAreCancelledAndTheirConnectionsFreed) {
    constexpr int kClients = 200;
    const pid_t pid = api().process().pid();
    const int port = api().port();
    const std::size_t idle = open_descriptors(pid);
    const std::size_t log_before = output().size();

    // 200 clients at once; each gives up once every call has reached the
    // service (which never answers), or after 60 s.
    CURLM* multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    const std::string url = api().url("/v3/readers");
    curl_slist* headers = curl_slist_append(nullptr, ("X-CSRF-Token: " + vrk::test::client_marker()).c_str());
    std::vector<CURL*> easies;
    for (int i = 0; i < kClients; ++i) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
        curl_multi_add_handle(multi, easy);
        easies.push_back(easy);
    }
    int running = 0;
    std::size_t arrived = 0;
    auto next_look = std::chrono::steady_clock::now();
    do {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
        if (std::chrono::steady_clock::now() >= next_look) {
            arrived = journal(kGetReaders).size();
            next_look = std::chrono::steady_clock::now() + 200ms;
        }
    } while (running && arrived < static_cast<std::size_t>(kClients));
    EXPECT_EQ(running, kClients) << "no client may get an answer from a service that never answers";
    EXPECT_EQ(arrived, static_cast<std::size_t>(kClients));
    for (CURL* easy : easies) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);  // closes the connection
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // The connections go and the descriptors come back to idle (within 15 s:
    // 200 cancellations on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t descriptors = 0;
    std::size_t closing = 0;
    do {
        std::this_thread::sleep_for(100ms);
        descriptors = open_descriptors(pid);
        closing = close_wait_on(pid, port);
    } while ((descriptors > idle + 10 || closing > 0) && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(descriptors, idle + 10) << "idle: " << idle;
    EXPECT_EQ(closing, 0u);

    // The service saw each call arrive and be cancelled.
    std::vector<json> calls;
    std::size_t cancelled = 0;
    const auto journal_deadline = std::chrono::steady_clock::now() + 15s;
    do {
        calls = journal(kGetReaders);
        cancelled = 0;
        for (const auto& call : calls) cancelled += call.value("cancelled", false);
    } while (cancelled < kClients && std::chrono::steady_clock::now() < journal_deadline &&
             (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(cancelled, static_cast<std::size_t>(kClients));
    EXPECT_EQ(calls.size() - cancelled, static_cast<std::size_t>(kClients));

    // And the service still serves.
    set_scenario({{"readers", {{{"id", "r1"}}}}});
    EXPECT_EQ(get("/v3/readers").status, 200);
    // A cancelled request is no failure.
    const std::string log = output().substr(log_before);
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

}  // namespace
