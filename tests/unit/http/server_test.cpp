// The HTTP server over loopback: plain and TLS round trips, TLS profile,
// body limits, keep-alive, failing handlers, concurrency and stopping.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "http/body_blocks.hpp"
#include "http/layered_application.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/signal.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"

namespace vrk::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using test::kHangGuard;

// ------------------------------ certificates -------------------------------

struct Shell {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
};

Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) result.output += buf;
    const int raw = ::pclose(pipe);
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    return result;
}

// Self-signed certificates for "localhost" made once for the whole program.
struct Certificates {
    test::TempDir dir;
    std::filesystem::path rsa_key, rsa_cert, ec_key, ec_cert, encrypted_key;

    Certificates() {
        rsa_key = test::test_tls_pair().key;
        rsa_cert = test::test_tls_pair().certificate;
        const auto ec = test::make_tls_pair(dir.path(), test::TlsKeyKind::ec, "ec");
        ec_key = ec.key;
        ec_cert = ec.certificate;
        encrypted_key = dir / "encrypted.pem";
        const std::string q = "'";
        run("openssl pkey -in " + q + rsa_key.string() + q + " -aes256 -passout pass:not-asked -out " + q +
            encrypted_key.string() + q);
    }

    static void run(const std::string& command) {
        const auto r = shell(command);
        if (r.status != 0) throw std::runtime_error("certificate set-up failed: " + r.output);
    }
};

const Certificates& certificates() {
    static const Certificates certs;
    return certs;
}

std::shared_ptr<TlsContext> rsa_tls() {
    auto tls = std::make_shared<TlsContext>();
    EXPECT_EQ(tls->load_private_key(certificates().rsa_key), std::nullopt);
    EXPECT_EQ(tls->load_certificate_chain(certificates().rsa_cert), std::nullopt);
    return tls;
}

// ------------------------------ test application ---------------------------

// What the test applications share: the workers that built one, and the
// requests of "/hold" waiting until the test releases them.
struct TestState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> app_threads;
    struct Held {
        asio::any_io_executor executor;
        asio::steady_timer* timer;
        std::thread::id thread;
    };
    std::vector<Held> held;
    std::set<std::thread::id> held_threads;
    // Holds that ended because their request was cancelled (the client went).
    std::atomic<int> cancelled_holds{0};
    // How each streamed body read ended ("end", "framing", "gone", ...), in order.
    std::vector<std::string> body_outcomes;
    // Handlers of streamed bodies that have begun.
    std::size_t streams_begun = 0;

    bool wait_streams(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return streams_begun >= count; });
    }

    bool wait_outcomes(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return body_outcomes.size() >= count; });
    }

    bool wait_held(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return held.size() >= count; });
    }

    void release_all() {
        std::lock_guard lock(mutex);
        for (auto& h : held) asio::post(h.executor, [timer = h.timer] { timer->cancel(); });
        held.clear();
    }
};

const char* status_name(BodyStatus status) {
    switch (status) {
        case BodyStatus::piece: return "piece";
        case BodyStatus::end: return "end";
        case BodyStatus::framing: return "framing";
        case BodyStatus::timeout: return "timeout";
        case BodyStatus::gone: return "gone";
    }
    return "?";
}

// The name of the memory files that "/file" answers from, for finding them
// among the open descriptors.
constexpr std::string_view kAnswerFile = "vrk-test-answer-file";

// A memory file of `size` bytes (byte i is i % 251), at offset 0.
int answer_file(std::size_t size) {
    const int fd = ::memfd_create(std::string(kAnswerFile).c_str(), MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("writing the answer file failed");
    return fd;
}

std::string answer_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// How many of the answer memory files are open in this process.
int open_answer_files() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().find(kAnswerFile) != std::string::npos) ++count;
    }
    return count;
}

// The number after "<key>=" in the query; 0 when absent.
std::size_t query_number(const Request& request, std::string_view key) {
    const std::string q = "&" + std::string(request.query());
    const auto at = q.find("&" + std::string(key) + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(q.substr(at + key.size() + 2));
}

// "/echo" answers with the request as text; "/throw" throws; "/hold" waits
// for the test; "/shape" answers headers the server must clean up;
// "/no-content" answers 204 with a body the server must not send; "/big"
// answers 300 KiB. Paths under "/stream/" stream their body: "/stream/all"
// reads it to its end (and once more), "/stream/one" reads one piece,
// "/stream/none" nothing, "/stream/blocks?block=N" reads it to its end in
// blocks of N bytes (as a handler that keeps its own blocks does). "/file?size=S&length=L" answers L bytes of a file of
// S bytes (L defaults to S); "/file-unreadable" a file that cannot be read.
class TestApp : public Application {
public:
    explicit TestApp(std::shared_ptr<TestState> state) : state_(std::move(state)) {}

    RouteMatch match(const Request& head) const override {
        return {.row = std::nullopt, .streams_body = head.path().starts_with("/stream/")};
    }

    asio::awaitable<Response> handle(Request request, RouteMatch) override {
        Response response;
        const auto path = request.path();
        if (path == "/stream/blocks") {
            co_await asio::this_coro::throw_if_cancelled(false);
            auto* blocks = dynamic_cast<BlockBodySource*>(request.body_source);
            if (blocks == nullptr) throw std::runtime_error("no block source");
            {
                std::lock_guard lock(state_->mutex);
                ++state_->streams_begun;
            }
            state_->changed.notify_all();
            std::vector<char> block(query_number(request, "block"));
            std::string received;
            BodyRead read;
            for (;;) {
                read = co_await blocks->read_into(block);
                if (read.status != BodyStatus::piece) break;
                if (read.data.empty() || read.data.data() != block.data() || read.data.size() > block.size())
                    throw std::runtime_error("a piece outside the block");
                received += read.data;
            }
            {
                std::lock_guard lock(state_->mutex);
                state_->body_outcomes.push_back(status_name(read.status));
            }
            state_->changed.notify_all();
            response.body = "outcome=" + std::string(status_name(read.status)) + "\nbody=" + received;
            co_return response;
        }
        if (path.starts_with("/stream/")) {
            // A client that goes shows as a read that ends "gone", not as a throw.
            co_await asio::this_coro::throw_if_cancelled(false);
            if (request.body_source == nullptr || !request.body.empty()) throw std::runtime_error("no body source");
            {
                std::lock_guard lock(state_->mutex);
                ++state_->streams_begun;
            }
            state_->changed.notify_all();
            std::string received;
            std::size_t pieces = 0;
            BodyRead read{BodyStatus::piece};
            const std::size_t most = path == "/stream/all" ? SIZE_MAX : path == "/stream/one" ? 1 : 0;
            while (pieces < most) {
                read = co_await request.body_source->read();
                if (read.status != BodyStatus::piece) break;
                if (read.data.empty()) throw std::runtime_error("an empty piece");
                ++pieces;
                received += read.data;
            }
            std::string outcome = status_name(read.status);
            if (most == SIZE_MAX) {
                // The end or an error is given again, not a piece.
                const BodyRead again = co_await request.body_source->read();
                if (again.status != read.status) outcome += " then " + std::string(status_name(again.status));
            }
            {
                std::lock_guard lock(state_->mutex);
                state_->body_outcomes.push_back(outcome);
            }
            state_->changed.notify_all();
            response.body = "outcome=" + outcome + "\nbody=" + received;
            co_return response;
        }
        if (path == "/file") {
            const std::size_t size = query_number(request, "size");
            const std::size_t length = request.query().find("length=") != std::string_view::npos
                                           ? query_number(request, "length")
                                           : size;
            response = file_response(answer_file(size), length);
            response.headers.add("Content-Type", "application/octet-stream");
            co_return response;
        }
        if (path == "/file-unreadable") {
            // A folder opens but does not read.
            const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            co_return file_response(fd, 10);
        }
        if (path == "/throw") throw std::runtime_error("boom in handler");
        if (path == "/hold") {
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(state_->mutex);
                state_->held.push_back({timer.get_executor(), &timer, std::this_thread::get_id()});
                state_->held_threads.insert(std::this_thread::get_id());
            }
            state_->changed.notify_all();
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                ++state_->cancelled_holds;
                state_->changed.notify_all();
            }
            response.body = "released";
            co_return response;
        }
        if (path == "/shape") {
            response.status = 201;
            response.headers.add("X-Zeta", "1");
            response.headers.add("x-alpha", "2");
            response.headers.add("X-Zeta", "3");
            response.headers.add("X-Bad", "a\r\nInjected: yes");
            response.headers.add("Bad Name", "x");
            response.headers.add("Content-Length", "999");
            response.headers.add("X-Good", "ok");
            response.body = "shaped";
            co_return response;
        }
        if (path == "/big") {
            response.body = std::string(300 * 1024, 'y');
            co_return response;
        }
        if (path == "/no-content") {
            response.status = 204;
            response.body = "must not be sent";
            co_return response;
        }
        std::string text = request.method + "\n" + request.target + "\n";
        for (const auto& h : request.headers.items) text += h.name + ": " + h.value + "\n";
        text += "too_large=" + std::string(request.body_too_large ? "1" : "0") + "\n";
        text += "body=" + request.body;
        response.headers.add("Content-Type", "text/plain");
        response.body = std::move(text);
        co_return response;
    }

private:
    std::shared_ptr<TestState> state_;
};

ApplicationFactory test_factory(const std::shared_ptr<TestState>& state) {
    return [state] {
        {
            std::lock_guard lock(state->mutex);
            state->app_threads.push_back(std::this_thread::get_id());
        }
        return std::make_unique<TestApp>(state);
    };
}

// ---------------------------------- server ---------------------------------

struct Setup {
    std::size_t workers = 2;
    std::uint64_t body_limit = 1024;
    std::shared_ptr<TlsContext> tls = nullptr;
    bool stop_on_signals = false;
    std::vector<std::string> host_names{};
    std::chrono::milliseconds stream_read_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds stream_rate_window = std::chrono::seconds(60);
    std::size_t connections_per_peer = 256;
    // Empty: TestApp.
    ApplicationFactory factory{};
};

class RunningServer {
public:
    explicit RunningServer(Setup setup, std::shared_ptr<TestState> state = std::make_shared<TestState>())
        : state_(std::move(state)),
          server_(ServerOptions{.listen_address = "127.0.0.1:0",
                                .workers = setup.workers,
                                .body_limit = setup.body_limit,
                                .tls = setup.tls,
                                .factory = setup.factory ? setup.factory : test_factory(state_),
                                .stop_on_signals = setup.stop_on_signals,
                                .host_names = setup.host_names,
                                .stream_read_timeout = setup.stream_read_timeout,
                                .stream_rate_window = setup.stream_rate_window,
                                .connections_per_peer = setup.connections_per_peer}) {
        if (auto why = server_.bind()) throw std::runtime_error("bind failed: " + *why);
        done_ = std::async(std::launch::async, [this] { server_.run(); });
    }
    ~RunningServer() {
        server_.stop();
        if (done_.valid()) done_.wait();
    }

    unsigned short port() const { return server_.port(); }
    Server& server() { return server_; }
    TestState& state() { return *state_; }
    // Whether `run` has returned, waiting at most the hang guard.
    bool ended() { return done_.wait_for(kHangGuard) == std::future_status::ready; }

private:
    std::shared_ptr<TestState> state_;
    Server server_;
    std::future<void> done_;
};

// ---------------------------------- client ---------------------------------

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (header_name_equals(n, name)) return v;
        return std::nullopt;
    }
};

// Reads one answer keeping its headers in wire order.
class ReplyParser final : public bhttp::basic_parser<false> {
public:
    Reply reply;

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override {
        reply.status = static_cast<unsigned>(code);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override {
        reply.headers.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
        reply.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        reply.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// One connection, plain or TLS (verifying the server against the test
// certificate). Every operation gives up after the hang guard.
class Client {
public:
    Client(unsigned short port, bool tls) {
        tcp::socket socket(context_);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        if (!tls) {
            plain_.emplace(std::move(socket));
            return;
        }
        ssl_.set_verify_mode(asio::ssl::verify_peer);
        ssl_.load_verify_file(certificates().rsa_cert.string());
        tls_.emplace(beast::tcp_stream(std::move(socket)), ssl_);
        run(handshake());
    }

    void send(std::string raw) {
        data_ = std::move(raw);
        run(write_data());
    }
    // `head`: the answer to a HEAD request, which has no body.
    Reply read(bool head = false) { return run(read_reply(head)); }
    Reply request(std::string raw) {
        send(std::move(raw));
        return read();
    }
    // Sends `raw` while reading the answer, as a client that streams a body
    // and reads whatever comes meanwhile: the answer, and whether all of
    // `raw` went out (no reset).
    struct Streamed {
        Reply reply;
        bool sent_whole = false;
    };
    Streamed send_reading(std::string raw) {
        data_ = std::move(raw);
        auto writing = asio::co_spawn(context_, write_checked(), asio::use_future);
        auto reading = asio::co_spawn(context_, read_reply(false), asio::use_future);
        context_.restart();
        context_.run_for(kHangGuard);
        if (writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
            reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("client operation hung");
        return {reading.get(), writing.get()};
    }
    // The server closed the connection (rather than sending more).
    bool closed() { return run(read_end()); }
    // Goes away without reading the answer; over TLS with a close_notify first
    // when `notify` (its bytes reach the server before the FIN).
    void leave(bool notify) {
        if (tls_ && notify) {
            tls_->async_shutdown([](boost::system::error_code) {});
            context_.restart();
            context_.run_for(std::chrono::milliseconds(200));  // the close_notify is out; no answer comes
        }
        boost::system::error_code ignored;
        if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
        if (plain_) plain_->socket().close(ignored);
        context_.restart();
        context_.poll();
    }

private:
    template <class T>
    T run(asio::awaitable<T> op) {
        auto result = asio::co_spawn(context_, std::move(op), asio::use_future);
        context_.restart();
        context_.run_for(kHangGuard);
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw std::runtime_error("client operation hung");
        return result.get();
    }

    asio::awaitable<bool> handshake() {
        co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_return true;
    }
    asio::awaitable<bool> write_data() {
        if (tls_)
            co_await asio::async_write(*tls_, asio::buffer(data_), asio::use_awaitable);
        else
            co_await asio::async_write(*plain_, asio::buffer(data_), asio::use_awaitable);
        co_return true;
    }
    asio::awaitable<bool> write_checked() {
        constexpr auto checked = asio::as_tuple(asio::use_awaitable);
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tls_)
            std::tie(ec, n) = co_await asio::async_write(*tls_, asio::buffer(data_), checked);
        else
            std::tie(ec, n) = co_await asio::async_write(*plain_, asio::buffer(data_), checked);
        co_return !ec && n == data_.size();
    }
    asio::awaitable<Reply> read_reply(bool head) {
        ReplyParser parser;
        parser.body_limit(boost::none);
        parser.skip(head);
        if (tls_)
            co_await bhttp::async_read(*tls_, buffer_, parser, asio::use_awaitable);
        else
            co_await bhttp::async_read(*plain_, buffer_, parser, asio::use_awaitable);
        co_return std::move(parser.reply);
    }
    asio::awaitable<bool> read_end() {
        if (buffer_.size() > 0) co_return false;
        char byte;
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tls_)
            std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(&byte, 1),
                                                             asio::as_tuple(asio::use_awaitable));
        else
            std::tie(ec, n) = co_await plain_->async_read_some(asio::buffer(&byte, 1),
                                                               asio::as_tuple(asio::use_awaitable));
        co_return n == 0 && ec;
    }

    asio::io_context context_;
    asio::ssl::context ssl_{asio::ssl::context::tls_client};
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
    beast::flat_buffer buffer_;
    std::string data_;
};

std::string get(std::string_view target, std::string_view extra_headers = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra_headers) + "\r\n";
}

// ---------------------------------- tests ----------------------------------

class HttpServerRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(HttpServerRoundTrip, EchoesTheRequestAndKeepsTheConnection) {
    const bool tls = GetParam();
    RunningServer server({.tls = tls ? rsa_tls() : nullptr});
    Client client(server.port(), tls);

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
        if (!keep_alive) continue;
        // The connection's TLS state goes on after records sealed a block at a time.
        const Reply again = client.request(get("/big"));
        EXPECT_EQ(again.status, 200u);
        EXPECT_EQ(again.body, std::string(300 * 1024, 'y'));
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
    std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Zeta", "1"}, {"x-alpha", "2"}, {"X-Zeta", "3"}, {"X-Good", "ok"}, {"Content-Length", "6"}};
    EXPECT_EQ(shaped.headers, expected);

    const Reply empty = client.request(get("/no-content"));
    EXPECT_EQ(empty.status, 204u);
    EXPECT_EQ(empty.body, "");
    EXPECT_FALSE(empty.header("Content-Length"));

    // A HEAD answer tells the length of the body it leaves out.
    client.send("HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const Reply head = client.read(true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Content-Length"),
              std::to_string(std::string("HEAD\n/echo\nHost: localhost\ntoo_large=0\nbody=").size()));

    // Framing stayed right: the connection still serves, pipelined requests in order.
    client.send(get("/echo?first") + get("/echo?second"));
    EXPECT_TRUE(client.read().body.starts_with("GET\n/echo?first\n"));
    EXPECT_TRUE(client.read().body.starts_with("GET\n/echo?second\n"));
}

TEST(HttpServerKeepAlive, ClosesWhenTheRequestAsksOrCannotBeParsed) {
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        bool closes;
    };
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
            EXPECT_EQ(client.request(get("/echo")).status, 200u);
        }
    }
}

// RFC 9112: a body is framed by Transfer-Encoding only for a single, unfolded
// "chunked" on HTTP/1.1; every other Transfer-Encoding is refused with 400
// and the connection closed, before its body is read.
TEST(HttpServerFraming, OnlyASingleChunkedCodingFramesABody) {
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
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
            EXPECT_TRUE(reply.body.ends_with("body=hello")) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, "");
            EXPECT_TRUE(client.closed());
        }
    }
}

// DNS rebinding: a request whose Host names another machine gets a bare 400
// and its connection closes; the names of this machine are served. HTTP/1.1
// requires one Host (RFC 9112): none, or two, is refused the same way.
TEST(HttpServerHost, OnlyRequestsForThisMachineAreServed) {
    RunningServer server({.host_names = {"vrk.example.org"}});
    const std::string port = std::to_string(server.port());
    std::array<char, 256> name{};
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
        EXPECT_TRUE(client.closed());
    }
}

TEST(HttpServerBodyLimit, ABodyOverTheLimitIsNotReadAndClosesTheConnection) {
    struct Case {
        const char* name;
        std::string request;
        bool too_large;
        std::string body;
    };
    const std::string limit_body(16, 'x');
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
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
        const std::string tail = std::string("too_large=") + (c.too_large ? "1" : "0") + "\nbody=" + c.body;
        EXPECT_TRUE(reply.body.ends_with(tail)) << reply.body;
        if (c.too_large) {
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_TRUE(client.closed());
        } else {
            EXPECT_EQ(client.request(get("/echo")).status, 200u);
        }
    }
}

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
        EXPECT_EQ(reply.status, 200u);
        EXPECT_TRUE(reply.body.ends_with("too_large=1\nbody=")) << reply.body;
    }
}

TEST(HttpServerHandlerFailure, AThrowingHandlerGets500AndTheServerKeepsServing) {
    test::LogCapture log("vrk_api::http=error");
    RunningServer server({});
    Client client(server.port(), false);
    const Reply failed = client.request(get("/throw"));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.header("Content-Length"), "0");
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
    ASSERT_TRUE(state.wait_held(2));
    {
        std::lock_guard lock(state.mutex);
        // One application per worker, each built on its own thread, and one held request on each.
        ASSERT_EQ(state.app_threads.size(), 2u);
        EXPECT_NE(state.app_threads[0], state.app_threads[1]);
        EXPECT_EQ(state.held_threads, std::set<std::thread::id>(state.app_threads.begin(), state.app_threads.end()));
    }

    for (int i = 0; i < 4; ++i) {
        Client other(server.port(), false);
        EXPECT_EQ(other.request(get("/echo")).status, 200u) << i;
    }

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
    ASSERT_TRUE(server.state().wait_held(2));

    server.server().stop();
    ASSERT_TRUE(server.ended());
    EXPECT_TRUE(held_a.closed());
    EXPECT_TRUE(held_b.closed());
    // Nothing listens any more.
    boost::system::error_code ec;
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_TRUE(ec);
}

TEST(HttpServerStop, StopBeforeRunMakesRunReturn) {
    Server server({.listen_address = "127.0.0.1:0", .factory = test_factory(std::make_shared<TestState>())});
    ASSERT_EQ(server.bind(), std::nullopt);
    server.stop();
    auto done = std::async(std::launch::async, [&] { server.run(); });
    EXPECT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
}

TEST(HttpServerStop, TerminationSignalStopsTheServer) {
    RunningServer server({.stop_on_signals = true});
    Client client(server.port(), false);
    // A served request shows `run` is past its set-up, signal handling included.
    ASSERT_EQ(client.request(get("/echo")).status, 200u);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(server.ended());
}

TEST(HttpServerStartUp, AFailingFactoryStopsRunWithItsException) {
    std::atomic<int> calls{0};
    Server server({.listen_address = "127.0.0.1:0", .workers = 3, .factory = [&]() -> std::unique_ptr<Application> {
                       if (++calls == 2) throw std::runtime_error("no application");
                       return std::make_unique<TestApp>(std::make_shared<TestState>());
                   }});
    ASSERT_EQ(server.bind(), std::nullopt);
    auto done = std::async(std::launch::async, [&] { server.run(); });
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_THROW(done.get(), std::runtime_error);
    EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServerBind, RefusesAddressesThatAreNotHostAndPort) {
    const char* addresses[] = {"127.0.0.1", "127.0.0.1:", ":8080", "127.0.0.1:abc", "127.0.0.1:65536",
                               "127.0.0.1:-1", "127.0.0.1:80x", "::1:8080", "", "[::1]"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        Server server({.listen_address = address, .factory = test_factory(std::make_shared<TestState>())});
        const auto why = server.bind();
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find("expected host:port"), std::string::npos) << *why;
        EXPECT_EQ(server.port(), 0);
        EXPECT_THROW(server.run(), std::logic_error);
    }
}

TEST(HttpServerBind, APortInUseIsAnError) {
    Server first({.listen_address = "127.0.0.1:0", .factory = test_factory(std::make_shared<TestState>())});
    ASSERT_EQ(first.bind(), std::nullopt);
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
    EXPECT_NE(server.port(), 0);
}

TEST(HttpServerBind, RefusesATlsContextWithoutKeyAndCertificate) {
    auto tls = std::make_shared<TlsContext>();
    ASSERT_EQ(tls->load_private_key(certificates().rsa_key), std::nullopt);
    Server server(
        {.listen_address = "127.0.0.1:0", .tls = tls, .factory = test_factory(std::make_shared<TestState>())});
    EXPECT_TRUE(server.bind().has_value());
}

TEST(HttpServerTlsContext, KeyAndCertificateFailSeparately) {
    const auto& c = certificates();
    const auto missing = c.dir / "missing.pem";
    struct Case {
        const char* name;
        std::filesystem::path key, cert;
        bool key_ok, cert_ok;
    };
    const Case cases[] = {
        {"rsa pair", c.rsa_key, c.rsa_cert, true, true},
        {"ec pair", c.ec_key, c.ec_cert, true, true},
        {"key missing", missing, c.rsa_cert, false, true},
        {"certificate given as key", c.rsa_cert, c.rsa_cert, false, true},
        {"encrypted key (no passphrase is asked)", c.encrypted_key, c.rsa_cert, false, true},
        {"certificate missing", c.rsa_key, missing, true, false},
        {"key given as certificate", c.rsa_key, c.rsa_key, true, false},
        {"certificate of another key", c.rsa_key, c.ec_cert, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TlsContext tls;
        const auto key = tls.load_private_key(k.key);
        EXPECT_EQ(!key.has_value(), k.key_ok) << key.value_or("");
        const auto cert = tls.load_certificate_chain(k.cert);
        EXPECT_EQ(!cert.has_value(), k.cert_ok) << cert.value_or("");
        EXPECT_EQ(tls.ready(), k.key_ok && k.cert_ok);
    }
}

TEST(HttpServerTlsProfile, OnlyModernProtocolsAndSuitesAreAccepted) {
    struct Case {
        const char* options;
        bool accepted;
        const char* expect;  // in the output
    };
    const Case cases[] = {
        {"-tls1_2", true, "New, TLSv1.2, Cipher is ECDHE-RSA-"},
        {"-tls1_3", true, "New, TLSv1.3, Cipher is TLS_"},
        // The client offers these old versions (its own floor lowered); the server refuses them.
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", true, "Server Temp Key: DH, 2048 bits"},
        {"-tls1_2 -cipher DHE-RSA-CHACHA20-POLY1305", true, "Cipher is DHE-RSA-CHACHA20-POLY1305"},
        // The client's preference decides among the allowed suites.
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", true,
         "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false, "alert handshake failure"},
        {"-tls1_2 -cipher AES128-GCM-SHA256", false, "alert handshake failure"},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA", false, "alert handshake failure"},
    };
    RunningServer server({.tls = rsa_tls()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto r = shell("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                             " " + c.options + " </dev/null");
        EXPECT_EQ(r.status, c.accepted ? 0 : 1) << r.output;  // 124 would be a hang
        EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
        if (!c.accepted) {
            EXPECT_NE(r.output.find("Cipher is (NONE)"), std::string::npos) << r.output;
        }
    }
    // The server still serves after the refusals.
    Client client(server.port(), true);
    EXPECT_EQ(client.request(get("/echo")).status, 200u);
}

}  // namespace
}  // namespace vrk::http

namespace vrk::http {
namespace {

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

}  // namespace
}  // namespace vrk::http

namespace vrk::http {
namespace {

std::string post_head(std::string_view target, std::string_view framing) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(framing) + "\r\n";
}

std::string length_header(std::size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

// Waits until no answer file is open any more.
bool answer_files_closed() {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (open_answer_files() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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

// A TLS client that cuts its records into TCP writes as the test says: what
// it sends is sealed in memory first, so the server sees records split across
// its reads, a next request in the body's last record, or a connection that
// ends inside a record. Every wait gives up after the hang guard.
class RecordClient {
public:
    RecordClient(unsigned short port, int version) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval guard{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        ctx_ = ::SSL_CTX_new(::TLS_client_method());
        ::SSL_CTX_set_min_proto_version(ctx_, version);
        ::SSL_CTX_set_max_proto_version(ctx_, version);
        ssl_ = ::SSL_new(ctx_);
        in_ = ::BIO_new(::BIO_s_mem());
        out_ = ::BIO_new(::BIO_s_mem());
        ::SSL_set_bio(ssl_, in_, out_);
        ::SSL_set_connect_state(ssl_);
        for (;;) {
            const int done = ::SSL_do_handshake(ssl_);
            send(take_sealed());
            if (done == 1) break;
            if (::SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !receive_some())
                throw std::runtime_error("handshake failed");
        }
    }
    ~RecordClient() {
        ::SSL_free(ssl_);
        ::SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    // `plain` as records of at most `record` bytes.
    std::string seal(std::string_view plain, std::size_t record) {
        while (!plain.empty()) {
            const std::size_t n = std::min(record, plain.size());
            if (::SSL_write(ssl_, plain.data(), static_cast<int>(n)) != static_cast<int>(n))
                throw std::runtime_error("sealing failed");
            plain.remove_prefix(n);
        }
        return take_sealed();
    }
    // A close_notify.
    std::string seal_close() {
        ::SSL_shutdown(ssl_);
        return take_sealed();
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // `bytes` in writes of `piece` bytes, pausing between them.
    void send_in_pieces(std::string_view bytes, std::size_t piece) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(piece, bytes.size());
            send(bytes.substr(0, n));
            bytes.remove_prefix(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void close_writing() { ::shutdown(fd_, SHUT_WR); }

    // The next `count` answers.
    std::vector<Reply> read(std::size_t count) {
        std::vector<Reply> replies;
        while (replies.size() < count) {
            ReplyParser parser;
            parser.body_limit(boost::none);
            for (;;) {
                if (!plain_.empty()) {
                    boost::system::error_code ec;
                    const std::size_t used = parser.put(asio::buffer(plain_), ec);
                    plain_.erase(0, used);
                    if (parser.is_done()) break;
                    if (ec && ec != bhttp::error::need_more) throw std::runtime_error("a bad answer");
                    if (used > 0 && !ec) continue;
                }
                if (!receive_plain()) throw std::runtime_error("the connection ended before the answer");
            }
            replies.push_back(std::move(parser.reply));
        }
        return replies;
    }

private:
    std::string take_sealed() {
        std::string bytes(static_cast<std::size_t>(::BIO_ctrl_pending(out_)), '\0');
        if (!bytes.empty()) ::BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    bool receive_some() {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        ::BIO_write(in_, buf, static_cast<int>(n));
        return true;
    }
    bool receive_plain() {
        char buf[16384];
        for (;;) {
            const int n = ::SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                plain_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (::SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !receive_some()) return false;
        }
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::string plain_;
};

// Where the records of a body cut between TLS and HTTP: a large body of known
// length comes whole and exact however its records are sized and split
// across reads, whatever the handler's block, with a next request in its last
// record (pipelined) served after it; on TLS 1.2 and 1.3.
TEST(HttpServerTlsBody, ComesExactlyHoweverItsRecordsAreCutAndTheNextRequestFollows) {
    RunningServer server({.tls = rsa_tls()});
    struct Case {
        const char* name;
        std::size_t body;
        std::size_t record;  // the client's largest record
        std::size_t piece;   // its TCP writes (0: all at once)
        std::size_t block;   // the handler's
        bool next_apart;     // the next request in records of its own, else in the body's last one
    };
    const Case cases[] = {
        {"full records at once, large blocks", 2 * 1024 * 1024 + 17, 16384, 0, 256 * 1024, false},
        {"full records at once, the next request apart", 1024 * 1024 + 9, 16384, 0, 256 * 1024, true},
        {"full records at once, blocks smaller than a record", 300 * 1024 + 3, 16384, 0, 1000, false},
        {"small records split across reads", 200 * 1024 + 5, 1000, 7001, 64 * 1024, false},
        {"small records split across reads, the next request apart", 200 * 1024 + 5, 1000, 7001, 64 * 1024, true},
        {"records split across reads, just above the block path", 64 * 1024 + 1, 16384, 3001, 256 * 1024, false},
        {"just below the block path", 64 * 1024 - 1, 16384, 0, 256 * 1024, true},
    };
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            RecordClient client(server.port(), version);
            const std::string body = answer_bytes(c.body);
            const std::string block = std::to_string(c.block);
            const std::string head = post_head("/stream/blocks?block=" + block, length_header(body.size()));
            const std::string next = get("/echo?after");
            // Sealed in order: each record's sequence number is the next one.
            std::string sealed = client.seal(c.next_apart ? head + body : head + body + next, c.record);
            if (c.next_apart) sealed += client.seal(next, c.record);
            // The last 100 bytes come later: the end of the body, and the next request.
            if (c.piece == 0) {
                client.send(sealed);
            } else {
                client.send_in_pieces(sealed.substr(0, sealed.size() - 100), c.piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                client.send(sealed.substr(sealed.size() - 100));
            }
            const auto replies = client.read(2);
            EXPECT_EQ(replies[0].status, 200u);
            EXPECT_TRUE(replies[0].body == "outcome=end\nbody=" + body) << replies[0].body.substr(0, 100);
            EXPECT_EQ(replies[0].header("Connection"), std::nullopt);
            EXPECT_EQ(replies[1].status, 200u);
            EXPECT_TRUE(replies[1].body.starts_with("GET\n/echo?after\n")) << replies[1].body;
        }
    }
}

// A client that ends its connection inside the body (inside a record, at a
// record's end, or with a close_notify) ends the reads as gone.
TEST(HttpServerTlsBody, AConnectionEndingInsideTheBodyEndsTheReadsAsGone) {
    RunningServer server({.tls = rsa_tls()});
    TestState& state = server.state();
    enum class End { inside_a_record, after_a_record, close_notify };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"inside a record", End::inside_a_record},
        {"after a record", End::after_a_record},
        {"with a close_notify", End::close_notify},
    };
    std::size_t ended = 0;
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            RecordClient client(server.port(), version);
            const std::string part = answer_bytes(400 * 1024);
            std::string sealed =
                client.seal(post_head("/stream/blocks?block=262144", length_header(1024 * 1024)) + part, 16384);
            if (c.end == End::inside_a_record) sealed.resize(sealed.size() - 5000);
            if (c.end == End::close_notify) sealed += client.seal_close();
            client.send(sealed);
            client.close_writing();
            ASSERT_TRUE(state.wait_outcomes(++ended));
            std::lock_guard lock(state.mutex);
            EXPECT_EQ(state.body_outcomes.back(), "gone");
        }
    }
}

// A large TLS body that comes fast, then trickles (a byte now and then, each
// well within the read time-out), falls below the least rate once the window
// has passed, like any body: its reads end in a time-out and the connection closes.
TEST(HttpServerTlsBody, ALargeBodyThatTricklesAfterAFastStartEndsInATimeOut) {
    RunningServer server({.tls = rsa_tls(), .stream_rate_window = std::chrono::seconds(1)});
    TestState& state = server.state();
    Client client(server.port(), true);
    client.send(post_head("/stream/blocks?block=262144", length_header(64 * 1024 * 1024)) +
                answer_bytes(256 * 1024));
    ASSERT_TRUE(state.wait_streams(1));
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    const auto ended = [&] {
        std::lock_guard lock(state.mutex);
        return !state.body_outcomes.empty();
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        try {
            client.send("x");
        } catch (const std::exception&) {
            // closed by the server
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.body_outcomes, std::vector<std::string>{"timeout"});
    }
    EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace vrk::http
