// What the HTTP server tests share: the test certificates, the test
// application and its state, a server running on a loopback port, and the
// request heads the tests send.
#pragma once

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

namespace vrk::http::server_test {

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

// Runs the command to its end and collects what it prints. If the pipe cannot be opened, the
// result keeps status -1 and empty output.
inline Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) result.output += buf;
    const int raw = ::pclose(pipe);
    // `pclose` gives a wait status, not an exit code: an exit with 3 arrives as 768 on Linux and
    // is unpacked to 3. A command killed by a signal leaves -1.
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    return result;
}

// Self-signed certificates for "localhost" made once for the whole program.
struct Certificates {
    // Holds the EC pair and the encrypted key; the RSA pair comes from the shared test pair
    // instead.
    test::TempDir dir;
    std::filesystem::path rsa_key, rsa_cert, ec_key, ec_cert, encrypted_key;

    Certificates() {
        rsa_key = test::test_tls_pair().key;
        rsa_cert = test::test_tls_pair().certificate;
        const auto ec = test::make_tls_pair(dir.path(), test::TlsKeyKind::ec, "ec");
        ec_key = ec.key;
        ec_cert = ec.certificate;
        encrypted_key = dir / "encrypted.pem";
        // The paths are quoted for the shell, so that a space in the temporary folder's name does
        // not split them.
        const std::string q = "'";
        run("openssl pkey -in " + q + rsa_key.string() + q + " -aes256 -passout pass:not-asked -out " + q +
            encrypted_key.string() + q);
    }

    // Any status but 0 throws, with the command's output as the reason, so a test does not go on
    // with a missing key file.
    static void run(const std::string& command) {
        const auto r = shell(command);
        if (r.status != 0) throw std::runtime_error("certificate set-up failed: " + r.output);
    }
};

inline const Certificates& certificates() {
    // Built on first use, once even when several threads ask together. If the constructor throws,
    // the next call tries again.
    static const Certificates certs;
    return certs;
}

// The loaders give nothing on success and a value on failure. A failed check marks the test as
// failed but still returns the context.
inline std::shared_ptr<TlsContext> rsa_tls() {
    auto tls = std::make_shared<TlsContext>();
    EXPECT_EQ(tls->load_private_key(certificates().rsa_key), std::nullopt);
    EXPECT_EQ(tls->load_certificate_chain(certificates().rsa_cert), std::nullopt);
    return tls;
}

// ------------------------------ test application ---------------------------

// What the test applications share: the workers that built one, and the
// requests of "/hold" waiting until the test releases them.
struct TestState {
    // Guards the plain members below; `cancelled_holds` is atomic and can also be read without it.
    std::mutex mutex;
    std::condition_variable changed;
    // One entry for each call of the factory, made on the thread that called it.
    std::vector<std::thread::id> app_threads;
    struct Held {
        asio::any_io_executor executor;
        // Points into the suspended handler's coroutine frame, so it is valid only while that hold
        // is still waiting.
        asio::steady_timer* timer;
        std::thread::id thread;
    };
    // A cancelled hold does not take its entry out. A test that cancelled some must erase those
    // entries before `release_all`, which would otherwise use timers that are gone.
    std::vector<Held> held;
    // Not emptied by `release_all`, so it still shows afterwards which threads have run holds.
    std::set<std::thread::id> held_threads;
    // Holds that ended because their request was cancelled (the client went).
    std::atomic<int> cancelled_holds{0};
    // How each streamed body read ended ("end", "framing", "gone", ...), in order.
    std::vector<std::string> body_outcomes;
    // Handlers of streamed bodies that have begun.
    std::size_t streams_begun = 0;

    // Like the two waits below, false means that the hang guard ran out before the count was
    // reached.
    bool wait_streams(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return streams_begun >= count; });
    }

    bool wait_outcomes(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return body_outcomes.size() >= count; });
    }

    // Counts the entries in `held`, cancelled ones included: after one cancelled hold, the next
    // one is awaited with 2.
    bool wait_held(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHangGuard, [&] { return held.size() >= count; });
    }

    void release_all() {
        std::lock_guard lock(mutex);
        // A timer must not be used from two threads at once, so the cancel is posted to the hold's
        // own executor instead of being called from the test's thread.
        for (auto& h : held) asio::post(h.executor, [timer = h.timer] { timer->cancel(); });
        held.clear();
    }
};

inline const char* status_name(BodyStatus status) {
    switch (status) {
        case BodyStatus::piece: return "piece";
        case BodyStatus::end: return "end";
        case BodyStatus::framing: return "framing";
        case BodyStatus::timeout: return "timeout";
        case BodyStatus::gone: return "gone";
    }
    // Reached only by a value outside the enumerators above.
    return "?";
}

// The name of the memory files that "/file" answers from, for finding them
// among the open descriptors.
inline constexpr std::string_view kAnswerFile = "vrk-test-answer-file";

// A memory file of `size` bytes (byte i is i % 251), at offset 0.
inline int answer_file(std::size_t size) {
    // The name shows up in the descriptor's link under /proc/self/fd, which is how
    // `open_answer_files` finds it.
    const int fd = ::memfd_create(std::string(kAnswerFile).c_str(), MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    std::string bytes(size, '\0');
    // 251 does not divide any power of two, so blocks of such sizes start at different values:
    // byte 256 holds 5, not 0. A block that is repeated or out of place therefore shows in a
    // comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    // Writing moves the offset to the end, so it is set back for the reader. For size 0 the write
    // returns 0, which matches too.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::lseek(fd, 0, SEEK_SET) != 0)
        throw std::runtime_error("writing the answer file failed");
    return fd;
}

// Must keep the same formula as `answer_file`, because tests compare a received body with this.
inline std::string answer_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// How many of the answer memory files are open in this process.
inline int open_answer_files() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor can be closed between the listing and the reading of its link; such an
        // entry is skipped, not treated as a failure.
        if (!ec && target.string().find(kAnswerFile) != std::string::npos) ++count;
    }
    return count;
}

// The number after "<key>=" in the query; 0 when absent.
inline std::size_t query_number(const Request& request, std::string_view key) {
    // The added "&" lets the first key match like the later ones, and only as a whole name. For
    // "size=100&length=200" and "length" the match is at 9, and 9 + 6 + 2 = 17 is where "200"
    // starts.
    const std::string q = "&" + std::string(request.query());
    const auto at = q.find("&" + std::string(key) + "=");
    if (at == std::string::npos) return 0;
    // Parsing stops at the first character that is not a digit; a key with no number after it
    // throws.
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
        // The path alone decides whether the body is streamed, so `handle` can count on a body
        // source under "/stream/".
        return {.row = std::nullopt, .streams_body = head.path().starts_with("/stream/")};
    }

    asio::awaitable<Response> handle(Request request, RouteMatch) override {
        Response response;
        const auto path = request.path();
        if (path == "/stream/blocks") {
            co_await asio::this_coro::throw_if_cancelled(false);
            // The cast gives null both for a missing source and for one that cannot read into a
            // caller's block.
            auto* blocks = dynamic_cast<BlockBodySource*>(request.body_source);
            if (blocks == nullptr) throw std::runtime_error("no block source");
            {
                std::lock_guard lock(state_->mutex);
                // Counted before the first read, so a test woken by `wait_streams` may find the
                // handler still waiting for its body.
                ++state_->streams_begun;
            }
            state_->changed.notify_all();
            std::vector<char> block(query_number(request, "block"));
            std::string received;
            BodyRead read;
            for (;;) {
                read = co_await blocks->read_into(block);
                if (read.status != BodyStatus::piece) break;
                // A piece must start at the block's first byte and fit within it, which shows that
                // the data was read into the caller's memory.
                if (read.data.empty() || read.data.data() != block.data() || read.data.size() > block.size())
                    throw std::runtime_error("a piece outside the block");
                // Copied before the next read, which overwrites the same block.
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
            // A streamed body must reach the handler through the source alone, so a filled `body`
            // is an error as well.
            if (request.body_source == nullptr || !request.body.empty()) throw std::runtime_error("no body source");
            {
                std::lock_guard lock(state_->mutex);
                ++state_->streams_begun;
            }
            state_->changed.notify_all();
            std::string received;
            std::size_t pieces = 0;
            // Starts as `piece`, so "/stream/none", which never reads, reports the outcome
            // "piece".
            BodyRead read{BodyStatus::piece};
            // The most pieces to read: no practical limit for "all", 1 for "one" and 0 for any
            // other path.
            const std::size_t most = path == "/stream/all" ? SIZE_MAX : path == "/stream/one" ? 1 : 0;
            // With "/stream/one" the loop ends after its first piece with the status still
            // `piece`; whatever is left of the body stays unread when the handler answers.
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
                // The outcome stays "end" when the second read agrees; if a piece came instead it
                // would read "end then piece", and a test comparing the text would fail.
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
            // `query_number` gives 0 for an absent key as well, so presence is checked apart:
            // "length=0" means an empty answer, while no length means the whole file.
            const std::size_t length = request.query().find("length=") != std::string_view::npos
                                           ? query_number(request, "length")
                                           : size;
            // A length above the size promises bytes the file does not have: size=100 with
            // length=200 runs dry after 100.
            response = file_response(answer_file(size), length);
            response.headers.add("Content-Type", "application/octet-stream");
            co_return response;
        }
        if (path == "/file-unreadable") {
            // A folder opens but does not read.
            const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The length of 10 is promised in the head, but the first read of the folder fails.
            co_return file_response(fd, 10);
        }
        if (path == "/throw") throw std::runtime_error("boom in handler");
        if (path == "/hold") {
            // This expiry never comes, so the wait ends only through `release_all` or through
            // cancellation of the request.
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(state_->mutex);
                // Recorded before the notification, so a test that returns from `wait_held` finds
                // the entry in place.
                state_->held.push_back({timer.get_executor(), &timer, std::this_thread::get_id()});
                state_->held_threads.insert(std::this_thread::get_id());
            }
            state_->changed.notify_all();
            // Either way of ending the wait gives an error, which is taken as a value so that the
            // code below runs.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Tells the two endings apart: `release_all` cancels only the timer and leaves this
            // state at none, while cancelling the request sets it.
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
            // The same name again, with another header in between, so a test can see whether order
            // and repeats survive.
            response.headers.add("X-Zeta", "3");
            // Written out as it stands, the line break in the value would start a header of its
            // own.
            response.headers.add("X-Bad", "a\r\nInjected: yes");
            response.headers.add("Bad Name", "x");
            // Contradicts the body, which is 6 bytes long; a client that believed 999 would wait
            // for the rest.
            response.headers.add("Content-Length", "999");
            // A valid header after the bad ones shows whether the cleaning goes on past them.
            response.headers.add("X-Good", "ok");
            response.body = "shaped";
            co_return response;
        }
        if (path == "/big") {
            // 300 * 1024 = 307200 bytes, all alike.
            response.body = std::string(300 * 1024, 'y');
            co_return response;
        }
        if (path == "/no-content") {
            response.status = 204;
            response.body = "must not be sent";
            co_return response;
        }
        // Every path not handled above ends here, not just "/echo".
        std::string text = request.method + "\n" + request.target + "\n";
        for (const auto& h : request.headers.items) text += h.name + ": " + h.value + "\n";
        text += "too_large=" + std::string(request.body_too_large ? "1" : "0") + "\n";
        // The body comes last, so line breaks in it cannot be mistaken for one of the fields
        // before it.
        text += "body=" + request.body;
        response.headers.add("Content-Type", "text/plain");
        response.body = std::move(text);
        co_return response;
    }

private:
    std::shared_ptr<TestState> state_;
};

// Each application built gets the same state, so the test sees the requests of all workers in one
// place. The lambda holds a share in it and keeps it alive.
inline ApplicationFactory test_factory(const std::shared_ptr<TestState>& state) {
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
    // The default argument is evaluated for each call, so servers do not share a state unless the
    // caller passes one in.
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
        // Binding comes before the thread starts: `port` is known once the constructor returns,
        // and a failure reaches the test as an exception.
        if (auto why = server_.bind()) throw std::runtime_error("bind failed: " + *why);
        // `run` gets a thread of its own, and an exception it throws is kept in the future.
        done_ = std::async(std::launch::async, [this] { server_.run(); });
    }
    ~RunningServer() {
        // `run` must have returned before the members are destroyed, as it uses `server_`; without
        // the stop the wait would not end.
        server_.stop();
        if (done_.valid()) done_.wait();
    }

    // The server listens on port 0, for which the system picks a free port, so tests must ask for
    // it here.
    unsigned short port() const { return server_.port(); }
    Server& server() { return server_; }
    TestState& state() { return *state_; }
    // Whether `run` has returned, waiting at most the hang guard.
    bool ended() { return done_.wait_for(kHangGuard) == std::future_status::ready; }

private:
    // Declared before `server_`, whose initialiser passes it to `test_factory`; the other order
    // would hand over a pointer not yet constructed.
    std::shared_ptr<TestState> state_;
    Server server_;
    // Declared last and so destroyed first; a future from `std::async` also waits for its task
    // when destroyed.
    std::future<void> done_;
};

// `framing` is zero or more whole header lines, such as `length_header(5)` or `kChunked`. The
// result ends with the empty line, so the caller appends the body right after it.
inline std::string post_head(std::string_view target, std::string_view framing) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(framing) + "\r\n";
}

inline std::string length_header(std::size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

// A body sent with this must be in chunks: "5\r\nhello\r\n0\r\n\r\n" carries "hello" and then the
// end.
inline const std::string kChunked = "Transfer-Encoding: chunked\r\n";

}  // namespace vrk::http::server_test
