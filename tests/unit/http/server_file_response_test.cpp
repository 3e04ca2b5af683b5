// The HTTP server's file answers: sent whole and closed, cut when the file
// cannot give its length, closed when the client goes.
#include "server_client.hpp"

namespace vrk::http {
namespace {

using namespace server_test;

// Waits until no answer file is open any more.
bool answer_files_closed() {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (open_answer_files() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class HttpServerFileResponse : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerFileResponse, SendsTheFileAndClosesIt) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    Client client(server.port(), tls);
    for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        const std::string target = "/file?size=" + std::to_string(size);
        const Reply reply = client.request(get(target));
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(reply.body == answer_bytes(size));

        client.send("HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const Reply head = client.read(true);
        EXPECT_EQ(head.status, 200u);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(head.body, "");
    }
    // The connection stays usable after file answers.
    EXPECT_EQ(client.request(get("/echo")).status, 200u);
    EXPECT_TRUE(answer_files_closed());
}

// Once the head is out the length is promised: a file that cannot give it
// all ends the connection, so the client sees a cut answer, never a wrong one.
TEST_P(HttpServerFileResponse, AFileThatCannotBeReadWholeClosesTheConnection) {
    const bool tls = GetParam();
    test::LogCapture log("vrk_api::http=warn");
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    for (const char* target : {"/file?size=100&length=200", "/file-unreadable"}) {
        SCOPED_TRACE(target);
        Client client(server.port(), tls);
        client.send(get(target));
        EXPECT_ANY_THROW(client.read());
    }
    EXPECT_TRUE(answer_files_closed());
    const std::string text = log.text();
    EXPECT_NE(text.find("the answer's file ended early; closing the connection"), std::string::npos) << text;
    EXPECT_NE(text.find("reading the answer's file failed; closing the connection"), std::string::npos) << text;
}

TEST_P(HttpServerFileResponse, AClientThatGoesMidFileClosesTheFile) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    Client client(server.port(), tls);
    client.send(get("/file?size=" + std::to_string(32 * 1024 * 1024)));
    client.leave(false);
    EXPECT_TRUE(answer_files_closed());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpServerFileResponse, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace vrk::http
