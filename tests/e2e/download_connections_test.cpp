// File-exchange downloads from clients that misbehave on the connection:
// bodies that trickle in, and clients still sending a large body when the
// answer comes early. vrk-api is started with the test setting
// VRK_BODY_RATE_WINDOW=2, so a trickling body falls below its least rate
// after 2 s of waiting instead of 60.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"

namespace vrk::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kOrigin = "https://a.example";
const std::string kDownload = "/v3/modules/fileexchange/apps/file/download";
const std::string kBoundary = "vrk-test-boundary";

// A download form up to the file's content: `parts` as text parts, then the
// head of the file part; `file` and the closing boundary follow it.
std::string form_start(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string text;
    for (const auto& [name, value] : parts) {
        // An empty name: a part whose Content-Disposition has none.
        const std::string named = name.empty() ? "" : "; name=\"" + name + "\"";
        text += "--" + kBoundary + "\r\nContent-Disposition: form-data" + named + "\r\n\r\n" + value + "\r\n";
    }
    return text + "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
}
const std::string kFormEnd = "\r\n--" + kBoundary + "--\r\n";

std::string download_head(int port, std::uint64_t length) {
    return "POST " + kDownload + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nX-CSRF-Token: " + client_marker() + "\r\nOrigin: " + kOrigin +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

tcp::endpoint api_at(int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// A TLS connection to vrk-api on loopback (the server's certificate is not
// checked: trust is not what these tests are about).
class Connection {
public:
    explicit Connection(asio::io_context& io) : tls_(asio::ssl::context::tls_client), stream_(io, tls_) {}
    TlsStream& stream() { return stream_; }

    // Connects and shakes hands within 20 s.
    asio::awaitable<bool> open(int port) {
        auto& tcp_layer = beast::get_lowest_layer(stream_);
        tcp_layer.expires_after(20s);
        auto [connect_ec] = co_await tcp_layer.async_connect(api_at(port), kTuple);
        if (connect_ec) co_return false;
        auto [handshake_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kTuple);
        tcp_layer.expires_never();
        co_return !handshake_ec;
    }

private:
    asio::ssl::context tls_;
    TlsStream stream_;
};

// Sends `bytes` whole while reading the answer, as a client that streams a
// body reads whatever comes meanwhile.
struct Streamed {
    unsigned status = 0;
    std::string body;
    bool sent_whole = false;
};
Streamed send_reading(int port, const std::string& bytes) {
    asio::io_context io;
    Connection connection(io);
    Streamed result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (!co_await connection.open(port)) co_return;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(connection.stream(), asio::buffer(bytes), kTuple);
            result.sent_whole = !ec && n == bytes.size();
        }, asio::detached);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> answer;
        auto [ec, n] = co_await bhttp::async_read(connection.stream(), buffer, answer, kTuple);
        if (ec) co_return;
        result.status = answer.result_int();
        result.body = answer.body();
    }, asio::detached);
    io.run_for(60s);
    return result;
}

class DownloadConnections : public ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        data_home_ = new TempDir();
        outside_ = new TempDir();
        start({.args = {"--cors", base64::encode(kOrigin)},
               .env = {{"XDG_DATA_HOME", data_home_->path().string()}, {"VRK_BODY_RATE_WINDOW", "2"}}});
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete data_home_;
        delete outside_;
    }
    void SetUp() override {
        ApiWithSimulator::SetUp();
        fs::remove(api().folder() / "file-exchange.json");
        fs::remove_all(type_folder());
    }
    static fs::path type_folder() { return outside_->path() / "T"; }
    static std::size_t temporaries() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(data_home_->path()), {}));
    }
    // Binds type "t" of entity "e" to the type folder.
    static void bind_type() {
        fs::create_directories(type_folder());
        const auto answer = post("/v3/modules/fileexchange/apps/file/create-type",
                                 {{"entity", "e"}, {"type", "t"}, {"initPath", {fs::canonical(type_folder())}}},
                                 {.headers = {{"Origin", kOrigin}}});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    static inline TempDir* data_home_ = nullptr;
    static inline TempDir* outside_ = nullptr;
};

// Twenty downloads whose file trickles in (a byte every 250 ms, each well
// within the 60 s read time-out) fill vrk-api's descriptors, lowered to what
// they take: no other connection is accepted meanwhile. Once they have been
// waited for 2 s they fall below the least rate and are closed, their partial
// temporaries removed, and a well-behaved download is served.
TEST_F(DownloadConnections, TricklingDownloadsAreClosedAndOthersServedAgain) {
    constexpr std::size_t kSlow = 20;
    bind_type();
    const pid_t pid = api().process().pid();
    // Idle, after a request.
    ASSERT_EQ(get("/v3/readers").status, 200);
    std::this_thread::sleep_for(500ms);
    const std::size_t idle = open_descriptors(pid);
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    struct Restore {
        pid_t pid;
        rlimit limit;
        ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
    } restore{pid, before};
    // The server's reserve of 64, and per download its connection, its
    // temporary and the temporaries' folder.
    const rlim_t lowered = idle + 64 + 3 * kSlow;
    const rlimit limit{lowered, before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    asio::io_context io;
    const std::string start = form_start({{"entity", "e"}, {"type", "t"}});
    const std::string head = download_head(api().port(), start.size() + 1024 * 1024 + kFormEnd.size());
    std::vector<std::unique_ptr<Connection>> slow;
    std::vector<std::chrono::steady_clock::duration> lived(kSlow, std::chrono::steady_clock::duration::max());
    const auto began = std::chrono::steady_clock::now();
    const int port = api().port();
    for (std::size_t i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Connection>(io));
        Connection& connection = *slow.back();
        auto& ended = lived[i];
        // Once connected, a reader notes when the server closes; the writer
        // trickles until then (20 s at most).
        asio::co_spawn(io, [&io, &connection, &ended, &head, &start, began, port]() -> asio::awaitable<void> {
            if (!co_await connection.open(port)) co_return;
            TlsStream& stream = connection.stream();
            asio::co_spawn(io, [&stream, &ended, began]() -> asio::awaitable<void> {
                char byte;
                co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
                ended = std::chrono::steady_clock::now() - began;
            }, asio::detached);
            const std::string first = head + start + "x";
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(first), kTuple);
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int tick = 0; !ec && tick < 80 && ended == std::chrono::steady_clock::duration::max(); ++tick) {
                pause.expires_after(250ms);
                co_await pause.async_wait(kTuple);
                std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer("x", 1), kTuple);
            }
        }, asio::detached);
    }
    // The most temporaries seen at once while they trickle.
    std::size_t most = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int tick = 0; tick < 40; ++tick) {
            most = std::max(most, temporaries());
            pause.expires_after(50ms);
            co_await pause.async_wait(kTuple);
        }
    }, asio::detached);
    io.run_for(30s);

    for (std::size_t i = 0; i < kSlow; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(lived[i], 15s) << "still open";
    }
    EXPECT_GT(most, 0u);
    // A download that sends its file at once is served, and stores it.
    const std::string form = form_start({{"entity", "e"}, {"type", "t"}}) + "fine" + kFormEnd;
    const auto served = api().post_raw(
        kDownload, form,
        {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=" + kBoundary}}});
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(read_text(type_folder() / "big.bin"), "fine");
    EXPECT_TRUE(wait_until([] { return temporaries() == 0; }, 5s)) << temporaries() << " temporaries left";
    EXPECT_TRUE(logged("a streamed request body came too slowly; connection closed"));
}

// A download answered before its body is read (no store yet; a part that
// cannot be read) reaches a client still sending a large file: it reads the
// answer, not a reset, and nothing is left behind.
TEST_F(DownloadConnections, AnEarlyAnswerReachesAClientStillSendingTheFile) {
    const std::string file(32 * 1024 * 1024, 'b');
    const struct {
        const char* name;
        bool with_store;
        std::vector<std::pair<std::string, std::string>> parts;
        ApiError error;
    } cases[] = {
        {"no store", false, {{"entity", "e"}, {"type", "t"}}, {400, 505126}},
        {"a part without a name before the file", true, {{"", "x"}, {"entity", "e"}, {"type", "t"}}, {400, 106997}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.with_store) bind_type();
        const std::string start = form_start(c.parts);
        const auto streamed = send_reading(
            api().port(), download_head(api().port(), start.size() + file.size() + kFormEnd.size()) + start + file +
                              kFormEnd);
        EXPECT_TRUE(streamed.sent_whole);
        EXPECT_EQ(error_of(HttpAnswer{static_cast<long>(streamed.status), {}, streamed.body}), c.error);
    }
    EXPECT_TRUE(fs::is_empty(type_folder()));
    EXPECT_TRUE(wait_until([] { return temporaries() == 0; }, 5s));
}

}  // namespace
}  // namespace vrk::test
