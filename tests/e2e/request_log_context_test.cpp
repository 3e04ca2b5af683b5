// Every request runs with log spans of its own: lines written while many
// requests interleave on the workers show only their own request's spans.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"

namespace {

using nlohmann::json;

class RequestLogContext : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.log = "trace"}); }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST_F(RequestLogContext, ConcurrentRequestsShowOnlyTheirOwnSpans) {
    constexpr int kEach = 100;
    std::vector<std::thread> clients;
    std::vector<long> statuses(2 * kEach, 0);
    for (int i = 0; i < kEach; ++i) {
        clients.emplace_back([&statuses, i] { statuses[2 * i] = get("/device-key").status; });
        clients.emplace_back([&statuses, i] { statuses[2 * i + 1] = post("/encrypt", json{{"data", "x"}}).status; });
    }
    for (auto& client : clients) client.join();
    for (const long status : statuses) EXPECT_EQ(status, 200);

    // The spans sit between the level and the target: "<time> <LEVEL> a{..}:b: target: message".
    std::istringstream lines(output());
    int device_key_lines = 0;
    int encrypt_lines = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto level_end = line.find(' ', line.find(' ') + 1);
        const auto target_end = line.find(": ", level_end == std::string::npos ? 0 : level_end);
        if (level_end == std::string::npos || target_end == std::string::npos) continue;
        // The span prefix: everything up to the last "name: " before the message.
        const std::string head = line.substr(0, target_end + 2);
        const auto device_key = occurrences(head, "get_device_key:") + occurrences(head, "get_device_key{");
        const auto encrypt = occurrences(head, "post_encrypt:") + occurrences(head, "post_encrypt{");
        SCOPED_TRACE(line);
        EXPECT_LE(device_key + encrypt, 1u) << "a line carries the spans of another request";
        device_key_lines += device_key > 0;
        encrypt_lines += encrypt > 0;
    }
    // Each request wrote lines inside its handler's span.
    EXPECT_GE(device_key_lines, kEach);
    EXPECT_GE(encrypt_lines, kEach);
}

}  // namespace
