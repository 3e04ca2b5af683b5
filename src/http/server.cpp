#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/blocking_pool.hpp"
#include "core/http_token.hpp"
#include "core/log.hpp"
#include "core/memory_trim.hpp"
#include "core/span_executor.hpp"
#include "http/body_blocks.hpp"
#include "http/body_rate.hpp"
#include "http/host_check.hpp"
#include "http/peer_account.hpp"
#include "http/peer_connections.hpp"
#include "http/tls_impl.hpp"
#include "core/descriptors.hpp"

namespace vrk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vrk_api::http::server";

// Time-outs of one connection. A handler itself has none (a PIN dialog may take minutes).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kHeadTimeout = std::chrono::seconds(30);  // also the idle time between requests
constexpr auto kBodyTimeout = std::chrono::seconds(60);  // a whole body read up front
constexpr auto kWriteTimeout = std::chrono::seconds(60);  // a whole answer; each piece of a file answer
// A closing connection reads and drops what the client still sends (a body
// answered before it was read) for at most this long and this much, so that
// the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
// Largest request head (request line and headers).
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// Most bytes read from the connection for one piece of a streamed body (a
// block read takes the handler's block), and read from a file for one block
// of a file answer (on TLS, sealed and sent in one piece).
constexpr std::size_t kStreamPiece = 64 * 1024;
constexpr std::size_t kFilePiece = 256 * 1024;
// A TLS body of known length with at least kRecordBlocksFrom bytes to come is
// read from the socket in raw blocks of up to kRawBlock bytes, whose whole
// records are opened in one pass straight into the handler's block (one
// system call and one copy less per record than the stream's own path). Its
// last records, and whatever follows them, take the stream's own path.
constexpr std::size_t kRawBlock = 256 * 1024;
constexpr std::uint64_t kRecordBlocksFrom = 64 * 1024;
constexpr std::size_t kRecordHeader = 5;
// The longest record ciphertext TLS allows (1.2: 2^14 + 2048; 1.3: less).
constexpr std::size_t kLongestCiphertext = 16384 + 2048;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Connections hand the memory they freed back to the system once a burst of
// them has ended and none is open.
constexpr std::uint64_t kTrimAfterConnections = 64;
core::BurstTrim& connection_memory() {
    static core::BurstTrim trim(kTrimAfterConnections);
    return trim;
}

// A request the parser refused (not HTTP, a bad chunk, a head too large), as
// opposed to a connection that ended or failed.
bool is_malformed(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string error_text(const error_code& ec) { return ec.message(); }

// "host:port" split; the host without brackets. Nothing when the text is not that.
struct HostPort {
    std::string host;
    unsigned short port = 0;
};

std::optional<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal needs brackets
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

// No control characters but horizontal tab: nothing that could end the line.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
    // One worker thread: its event loop, its application, its thread.
    struct Worker {
        std::unique_ptr<asio::io_context> context;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::unique_ptr<Application> app;
        std::thread thread;
    };

    ServerOptions options;
    asio::io_context accept_context{1};
    std::vector<tcp::acceptor> acceptors;
    unsigned short port = 0;
    bool bound = false;
    bool address_in_use = false;  // the last bind failed on an address in use
    std::optional<HostCheck> hosts;  // made by `bind`, once the port is known

    std::mutex mutex;  // guards the fields below and the workers' contexts against `stop`
    bool stopping = false;
    bool run_called = false;
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t next_worker = 0;  // accept thread only
    // Accept thread only: the free descriptors, and whether accepting waits for them.
    core::DescriptorBudget descriptors{options.descriptor_reserve};
    bool short_of_descriptors = false;
    // Every worker's connections, counted per peer.
    PeerConnections peers{options.connections_per_peer};

    // Worker start-up: applications built so far and the first failure.
    std::condition_variable started_cv;
    std::size_t started = 0;
    std::exception_ptr factory_error;

    explicit Impl(ServerOptions o) : options(std::move(o)) {
        if (options.workers == 0) options.workers = 1;
    }

    void stop();
    void worker_main(Worker& worker);
    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
    void hand_over(tcp::socket socket, const tcp::endpoint& local);
};

// ------------------------------- connections -------------------------------

namespace {

template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

// What one exchange ends with.
enum class Next { KeepAlive, Close };

Response internal_error() { return Response{500, {}, {}}; }

// Closes a connection whose answer is out, lingering: stop sending (TLS
// close_notify, then the socket's write side), then read and drop what the
// client still sends until it closes, within kLingerTime and kLingerLimit.
// Closing with unread bytes would reset the connection, and a client still
// sending a body would lose the answer it has not read yet.
template <class Stream>
asio::awaitable<void> close_connection(Stream& stream) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(kLingerTime);
    if constexpr (is_tls<Stream>) {
        // Our close_notify only: the client's is not awaited, its body records
        // are dropped below without being decrypted.
        ::SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        co_await stream.async_shutdown(tuple_awaitable);
    }
    error_code ec;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        std::array<char, 16 * 1024> scratch;
        std::size_t drained = 0;
        while (drained < kLingerLimit) {
            auto [read_ec, n] = co_await tcp_layer.async_read_some(asio::buffer(scratch), tuple_awaitable);
            if (read_ec) break;
            drained += n;
        }
    }
    tcp_layer.close();
}

// The application's answer as bytes. The headers go out in the application's
// order and spelling; invalid ones are dropped, and the server alone frames the
// body (Content-Length) and says whether the connection stays open.
struct WireResponse {
    std::string head;
    std::string body;
    // Sent after the head instead of `body`.
    std::shared_ptr<FileBody> file;
    std::shared_ptr<const std::string> shared_body;
    bool keep_alive = false;
};

WireResponse to_wire(Response response, unsigned version, bool head_request, bool keep_alive) {
    if (response.status < 200 || response.status > 999) {
        log::event(kTarget, log::Level::Error, "handler answered an invalid status; answering 500",
                   {{"status", std::to_string(response.status)}});
        response = internal_error();
    }
    WireResponse wire;
    std::string& head = wire.head;
    head = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(response.status);
    head += ' ';
    const auto status = bhttp::int_to_status(response.status);
    if (status != bhttp::status::unknown) head += std::string_view(bhttp::obsolete_reason(status));
    head += "\r\n";
    for (const auto& header : response.headers.items) {
        if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) continue;
        if (!http_token::is_token(header.name) || !valid_header_value(header.value)) {
            log::event(kTarget, log::Level::Warn, "dropped an invalid response header",
                       {{"name", log::quoted(header.name)}});
            continue;
        }
        if (iequals(header.name, "connection")) {
            if (bhttp::token_list(header.value).exists("close")) keep_alive = false;
            continue;
        }
        head += header.name;
        head += ": ";
        head += header.value;
        head += "\r\n";
    }
    const bool no_body = response.status == 204 || response.status == 304;
    const std::uint64_t length = response.file          ? response.file->length()
                                 : response.shared_body ? response.shared_body->size()
                                                        : response.body.size();
    if (!no_body) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    if (!no_body && !head_request) {
        if (response.file) {
            wire.file = std::move(response.file);
        } else if (response.shared_body) {
            wire.shared_body = std::move(response.shared_body);
        } else {
            wire.body = std::move(response.body);
        }
    }
    wire.keep_alive = keep_alive;
    return wire;
}

// Reads up to `size` bytes of the file at its offset (fewer only at its end);
// -1 on a read error.
std::int64_t read_file_piece(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

// A BIO that appends what is written to it to a std::string (its data): the
// TLS records of a file answer are sealed into one buffer and sent with one
// write, instead of a record at a time through the stream's 17 KiB staging.
BIO_METHOD* appending_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vrk appending sink");
        if (m == nullptr) return m;
        ::BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, std::size_t size, std::size_t* written) {
            try {
                static_cast<std::string*>(::BIO_get_data(bio))->append(data, size);
            } catch (...) {
                return 0;  // nothing may leave through OpenSSL's frames
            }
            *written = size;
            return 1;
        });
        ::BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        ::BIO_meth_set_create(m, [](BIO* bio) {
            ::BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// For a while, one side of a connection's TLS state (what it reads or what
// it writes) goes through a BIO of ours (`method`, with `data`) instead of the
// stream's own, which it gets back unchanged when this ends; the record
// buffers are kept across the records meanwhile. The stream must have no
// operation running.
class SwappedBio {
public:
    enum class Side { input, output };

    SwappedBio(SSL* ssl, Side side, BIO_METHOD* method, void* data) : ssl_(ssl), side_(side) {
        BIO* ours = method != nullptr ? ::BIO_new(method) : nullptr;
        if (ours == nullptr) return;
        ::BIO_set_data(ours, data);
        own_ = side == Side::input ? ::SSL_get_rbio(ssl) : ::SSL_get_wbio(ssl);
        ::BIO_up_ref(own_);  // setting ours drops the SSL's reference
        set(ours);
        releasing_ = (::SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
        ::SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        ::ERR_clear_error();
    }
    ~SwappedBio() {
        if (own_ == nullptr) return;
        ::ERR_clear_error();
        if (releasing_) ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        set(own_);  // frees ours, takes our reference
    }
    SwappedBio(const SwappedBio&) = delete;
    SwappedBio& operator=(const SwappedBio&) = delete;

    bool ok() const { return own_ != nullptr; }

private:
    void set(BIO* bio) {
        if (side_ == Side::input) {
            ::SSL_set0_rbio(ssl_, bio);
        } else {
            ::SSL_set0_wbio(ssl_, bio);
        }
    }

    SSL* ssl_;
    Side side_;
    BIO* own_ = nullptr;
    bool releasing_ = false;
};

// Seals `plain` as TLS application records onto the end of `out`, the
// connection's TLS state writing into `out` instead of the stream's own BIO
// (nothing else was in that: every write of the stream flushes it).
bool seal(SSL* ssl, std::string_view plain, std::string& out) {
    const SwappedBio sink(ssl, SwappedBio::Side::output, appending_bio_method(), &out);
    if (!sink.ok()) return false;
    while (!plain.empty()) {
        std::size_t written = 0;
        if (::SSL_write_ex(ssl, plain.data(), plain.size(), &written) != 1 || written == 0) return false;
        plain.remove_prefix(written);
    }
    return true;
}

// A BIO that gives the bytes of a std::string_view (its data) from the front,
// as a socket would: empty, it asks to be retried. The TLS records of a body
// read in large blocks are opened through it.
BIO_METHOD* span_source_bio_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = ::BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vrk span source");
        if (m == nullptr) return m;
        ::BIO_meth_set_read_ex(m, [](BIO* bio, char* data, std::size_t size, std::size_t* read) {
            auto& left = *static_cast<std::string_view*>(::BIO_get_data(bio));
            ::BIO_clear_retry_flags(bio);
            if (left.empty()) {
                ::BIO_set_retry_read(bio);
                *read = 0;
                return 0;
            }
            const std::size_t n = std::min(size, left.size());
            std::memcpy(data, left.data(), n);
            left.remove_prefix(n);
            *read = n;
            return 1;
        });
        ::BIO_meth_set_ctrl(m, [](BIO* bio, int command, long, void*) -> long {
            if (command == BIO_CTRL_PENDING) return static_cast<long>(static_cast<std::string_view*>(::BIO_get_data(bio))->size());
            return command == BIO_CTRL_FLUSH ? 1 : 0;
        });
        ::BIO_meth_set_create(m, [](BIO* bio) {
            ::BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

asio::awaitable<std::int64_t> read_file_block(int fd, std::vector<char>& block, std::size_t want) {
    auto job = [fd, data = block.data(), want] { return read_file_piece(fd, data, want); };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// Writes bytes that are ready for the wire: on TLS, records already sealed,
// straight to the connection.
template <class Stream>
asio::awaitable<bool> send_block(Stream& stream, asio::const_buffer bytes) {
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(tcp_layer, bytes, tuple_awaitable);
    (void)n;
    co_return !ec;
}

// Sends the file's announced length block by block: each block read on the
// blocking pool while the one before goes out (two blocks at most), sealed
// into TLS records in one piece on a TLS connection, each write within the
// write time-out. False when the file cannot give all of it or the write
// fails: the connection must close, the client having been promised more
// than it got.
template <class Stream>
asio::awaitable<bool> write_file(Stream& stream, const FileBody& file) {
    using namespace asio::experimental::awaitable_operators;
    const auto block_size = static_cast<std::size_t>(std::min<std::uint64_t>(file.length(), kFilePiece));
    std::array<std::vector<char>, 2> blocks{std::vector<char>(block_size), std::vector<char>(0)};
    std::string sealed;
    const auto failed = [](std::int64_t got, std::uint64_t left) {
        log::event(kTarget, log::Level::Warn, got < 0 ? "reading the answer's file failed; closing the connection"
                                                      : "the answer's file ended early; closing the connection",
                   {{"missing", std::to_string(left)}});
        return false;
    };
    std::uint64_t left = file.length();
    std::size_t current = 0;
    auto want = [&] { return static_cast<std::size_t>(std::min<std::uint64_t>(left, block_size)); };
    auto first = read_file_block(file.fd(), blocks[current], want());
    std::int64_t got = left > 0 ? co_await std::move(first) : 0;
    while (left > 0) {
        if (got <= 0) co_return failed(got, left);
        left -= static_cast<std::uint64_t>(got);
        asio::const_buffer out(blocks[current].data(), static_cast<std::size_t>(got));
        if constexpr (is_tls<Stream>) {
            sealed.clear();
            if (!seal(stream.native_handle(), {blocks[current].data(), static_cast<std::size_t>(got)}, sealed)) {
                log::event(kTarget, log::Level::Warn, "sealing the answer's file failed; closing the connection");
                co_return false;
            }
            out = asio::buffer(sealed);
        }
        if (left == 0) {
            auto sending = send_block(stream, out);
            co_return co_await std::move(sending);
        }
        auto& next = blocks[1 - current];
        if (next.size() < block_size) next.resize(block_size);
        auto sending = send_block(stream, out);
        auto reading = read_file_block(file.fd(), next, want());
        auto both = std::move(sending) && std::move(reading);
        const auto [sent, read] = co_await std::move(both);
        if (!sent) co_return false;
        got = read;
        current = 1 - current;
    }
    co_return true;
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, const WireResponse& wire) {
    if (wire.file) {
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire.head), tuple_awaitable);
        (void)n;
        if (ec) co_return false;
        co_return co_await write_file(stream, *wire.file);
    }
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    // Not a std::array of two buffers: Asio writes such a pair through a path
    // that hands the TLS stream an empty first buffer once the head is out,
    // which it takes as nothing to write, and the write ends after the head.
    const auto body = wire.shared_body ? asio::buffer(*wire.shared_body) : asio::buffer(wire.body);
    const auto buffers = beast::buffers_cat(asio::buffer(wire.head), body);
    auto [ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
    (void)n;
    co_return !ec;
}

// Parses one request straight into our Request, keeping the headers exactly
// in the order and spelling they came in (trailers of a chunked body are
// dropped).
class RequestParser final : public bhttp::basic_parser<true> {
public:
    Request request;
    unsigned version = 11;
    bhttp::verb method = bhttp::verb::unknown;
    // The bytes the running `put` parses (read_head sets them), and whether a
    // Transfer-Encoding value was folded over lines.
    std::string_view input;
    bool folded_transfer_encoding = false;
    // The body streams: its bytes go to `piece` (each read empties it), not
    // into `request.body`.
    bool streaming = false;
    std::string piece;

private:
    // A value on its field's own line lies in the input right after the name,
    // its colon and blanks; a folded one was put together elsewhere or starts
    // on a later line.
    bool folded(beast::string_view name, beast::string_view value) const {
        if (value.empty()) return false;
        const std::less_equal<const char*> before_or_at;
        const char* begin = input.data();
        const char* end = input.data() + input.size();
        const char* at = value.data();
        if (!before_or_at(begin, name.data()) || !before_or_at(name.data() + name.size(), at) ||
            !before_or_at(at + value.size(), end))
            return true;
        for (const char* p = name.data() + name.size() + 1; p < at; ++p)
            if (*p != ' ' && *p != '\t') return true;
        return false;
    }

    void on_request_impl(bhttp::verb verb, beast::string_view method_text, beast::string_view target, int v,
                         error_code&) override {
        method = verb;
        request.method.assign(method_text.data(), method_text.size());
        request.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value, error_code&) override {
        if (is_header_done()) return;
        if (field == bhttp::field::transfer_encoding && folded(name, value)) folded_transfer_encoding = true;
        request.headers.add(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length && !streaming) request.body.reserve(static_cast<std::size_t>(*length));  // never above the body limit
    }
    std::size_t on_body_impl(beast::string_view body, error_code&) override {
        (streaming ? piece : request.body).append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        (streaming ? piece : request.body).append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

bool expects_continue(const RequestParser& parser) {
    const auto expect = parser.request.headers.first("Expect");
    return parser.version >= 11 && expect && iequals(*expect, "100-continue");
}

// The body of a request whose route streams it, read from the connection as
// the handler asks: the bytes already buffered after the head first. The
// client is told to send it ("100 Continue", when it waits for that) only at
// the first read, so an answer given before reading never makes it send a
// large body in vain. A body of known length is read straight into the
// handler's buffer (`read_into`), record after record, without passing the
// parser; a chunked one is decoded by the parser.
template <class Stream>
class StreamedBody final : public BlockBodySource {
public:
    StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 std::chrono::milliseconds read_timeout, BodyRate rate)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          read_timeout_(read_timeout),
          rate_(rate),
          continue_pending_(expects_continue(parser)) {
        if (parser_.is_done()) {
            left_ = 0;  // no body
        } else if (!parser_.chunked() && parser_.content_length()) {
            left_ = *parser_.content_length();
        } else {
            parser_.streaming = true;
            parser_.eager(true);
        }
    }

    asio::awaitable<BodyRead> read() override {
        if (left_) {
            // What arrives next, not more: a handler may answer on a part of the body.
            if (own_.empty()) own_.resize(kStreamPiece);
            co_return co_await read_known(own_, false);
        }
        if (outcome_) co_return BodyRead{*outcome_};  // also the fault found with the last piece
        if (!co_await send_continue()) co_return BodyRead{*outcome_};
        parser_.piece.clear();
        for (;;) {
            if (parser_.is_done()) co_return finish(BodyStatus::end);
            if (buffer_.size() > 0) {
                error_code ec;
                const std::size_t used = parser_.put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec && ec != bhttp::error::need_more) {
                    // What was decoded before the fault still counts; the fault comes next.
                    if (parser_.piece.empty()) co_return finish(BodyStatus::framing);
                    outcome_ = BodyStatus::framing;
                    co_return BodyRead{BodyStatus::piece, parser_.piece};
                }
                if (!parser_.piece.empty()) co_return BodyRead{BodyStatus::piece, parser_.piece};
                if (!ec && used > 0) continue;
            }
            auto [status, n] = co_await read_some(buffer_.prepare(kStreamPiece));
            if (status) co_return *status;
            buffer_.commit(n);
        }
    }

    asio::awaitable<BodyRead> read_into(std::span<char> into) override {
        std::size_t filled = 0;
        if (!left_) {
            // Chunked: the parser decodes, pieces are copied in, as many as are here.
            while (filled < into.size()) {
                if (spill_.empty()) {
                    if (filled > 0 && (outcome_ || (buffer_.size() == 0 && !more_here()))) break;
                    const BodyRead got = co_await read();
                    if (got.status != BodyStatus::piece) {
                        if (filled == 0) co_return got;
                        break;
                    }
                    spill_ = got.data;
                }
                const std::size_t n = std::min(spill_.size(), into.size() - filled);
                std::memcpy(into.data() + filled, spill_.data(), n);
                spill_.remove_prefix(n);
                filled += n;
            }
            co_return BodyRead{BodyStatus::piece, std::string_view(into.data(), filled)};
        }
        co_return co_await read_known(into, true);
    }

    // The whole body has been handed out: the connection may serve another request.
    bool complete() const {
        if (outcome_) return *outcome_ == BodyStatus::end;
        // Raw bytes left unopened would be lost to the next request (never
        // so: they all lie inside the body).
        if (raw_end_ > raw_begin_) return false;
        return left_ ? *left_ == 0 : parser_.is_done();
    }

private:
    // Whether more of the body is here already: decrypted or received bytes
    // a read would take without waiting.
    bool more_here() {
        if constexpr (is_tls<Stream>) {
            SSL* ssl = stream_.native_handle();
            if (::SSL_pending(ssl) > 0 || ::BIO_ctrl_pending(::SSL_get_rbio(ssl)) > 0) return true;
            if (whole_records_end() > raw_begin_) return true;
        }
        error_code ec;
        const std::size_t waiting = beast::get_lowest_layer(stream_).socket().available(ec);
        return !ec && waiting > 0;
    }

    // A body of known length: its next bytes straight into `into`, as many
    // as are here (`fill`: until it is full or nothing more has come; else the
    // first that come), up to the body's end.
    asio::awaitable<BodyRead> read_known(std::span<char> into, bool fill) {
        std::size_t filled = 0;
        if (outcome_) co_return BodyRead{*outcome_};
        if (!co_await send_continue()) co_return BodyRead{*outcome_};
        while (filled < into.size() && *left_ > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - filled, *left_));
            std::size_t n = 0;
            if (buffer_.size() > 0) {
                // What came with the head.
                n = std::min(want, buffer_.size());
                std::memcpy(into.data() + filled, buffer_.data().data(), n);
                buffer_.consume(n);
            } else if (records()) {
                auto [status, got] = co_await read_records(into.subspan(filled, want), filled == 0);
                if (status) {
                    if (filled == 0) co_return *status;
                    break;
                }
                if (got == 0) break;  // nothing more here
                n = got;
            } else {
                auto [status, got] = co_await read_some(asio::buffer(into.data() + filled, want));
                if (status) {
                    // The bytes so far count; the fault comes with the next read.
                    if (filled == 0) co_return *status;
                    break;
                }
                n = got;
            }
            filled += n;
            *left_ -= n;
            if (!fill || (buffer_.size() == 0 && !more_here())) break;
        }
        if (filled == 0) co_return finish(BodyStatus::end);
        co_return BodyRead{BodyStatus::piece, std::string_view(into.data(), filled)};
    }

    // Says "100 Continue" when the client waits for it and the body has not
    // come yet. False (the outcome set) when that fails.
    asio::awaitable<bool> send_continue() {
        const bool body_left = left_ ? *left_ > 0 : !parser_.is_done();
        if (!continue_pending_ || !body_left) co_return true;
        continue_pending_ = false;
        auto& tcp_layer = beast::get_lowest_layer(stream_);
        tcp_layer.expires_after(kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
        (void)n;
        tcp_layer.expires_never();
        if (!ec) co_return true;
        finish(ec == beast::error::timeout ? BodyStatus::timeout : BodyStatus::gone);
        co_return false;
    }

    // Whether the next bytes come by raw blocks: those already read that way
    // first; else a TLS body with enough left, its connection between records
    // (nothing of a record begun inside OpenSSL) and uncompressed (a record's
    // plaintext never longer than its ciphertext).
    bool records() {
        if constexpr (!is_tls<Stream>) {
            return false;
        } else {
            if (raw_end_ > raw_begin_ || raw_fault_) return true;
            if (*left_ < kRecordBlocksFrom) return false;
            SSL* ssl = stream_.native_handle();
            if (::SSL_is_init_finished(ssl) != 1 || ::SSL_get_current_compression(ssl) != nullptr) return false;
            return !(::SSL_has_pending(ssl) == 1 && ::SSL_pending(ssl) == 0);
        }
    }

    std::size_t record_length(std::size_t at) const {
        return static_cast<std::size_t>(static_cast<unsigned char>(raw_[at + 3])) << 8 |
               static_cast<unsigned char>(raw_[at + 4]);
    }

    // The end of the whole records in raw_.
    std::size_t whole_records_end() const {
        std::size_t at = raw_begin_;
        while (raw_end_ - at >= kRecordHeader && raw_end_ - at >= kRecordHeader + record_length(at))
            at += kRecordHeader + record_length(at);
        return at;
    }

    // The next bytes of the body (at most `into.size()`) opened from raw
    // blocks: what was read already, else what one read of the socket brings
    // (`wait`: waiting for it; else only when the socket has bytes). No bytes:
    // nothing more is here.
    asio::awaitable<std::pair<std::optional<BodyRead>, std::size_t>> read_records(std::span<char> into, bool wait) {
        using Got = std::pair<std::optional<BodyRead>, std::size_t>;
        if constexpr (is_tls<Stream>) {
            if (raw_.empty()) raw_.resize(kRawBlock);
            if (raw_begin_ == raw_end_) take_rbio_bytes();
            for (;;) {
                if (raw_fault_) co_return Got{finish(BodyStatus::gone), 0};
                const std::size_t n = open_records(into);
                if (n > 0) {
                    rate_.waited(BodyRate::Duration(0), n);
                    co_return Got{std::nullopt, n};
                }
                if (raw_fault_) continue;
                const std::size_t limit = read_limit();
                if (raw_fault_) continue;
                if (limit <= raw_end_) {
                    // Nothing read raw and too little body left for it: the stream's own path.
                    if (!wait && !more_here()) co_return Got{std::nullopt, 0};
                    co_return co_await read_some(asio::buffer(into.data(), into.size()));
                }
                if (!wait) {
                    error_code ec;
                    if (beast::get_lowest_layer(stream_).socket().available(ec) == 0 || ec)
                        co_return Got{std::nullopt, 0};
                }
                auto [status, got] = co_await read_some(asio::buffer(raw_.data() + raw_end_, limit - raw_end_), true);
                if (status) co_return Got{status, 0};
                raw_end_ += got;
            }
        } else {
            (void)into;
            (void)wait;
            co_return Got{finish(BodyStatus::gone), 0};
        }
    }

    // Moves the raw bytes that the stream's own reads left in OpenSSL's input
    // into raw_: whole records, the last perhaps in part, at most what one
    // read of the stream takes (17 KiB), so all inside a body of
    // kRecordBlocksFrom bytes or more.
    void take_rbio_bytes() {
        raw_begin_ = raw_end_ = 0;
        BIO* input = ::SSL_get_rbio(stream_.native_handle());
        const std::size_t pending = ::BIO_ctrl_pending(input);
        if (pending == 0) return;
        if (raw_.size() < pending) raw_.resize(pending);
        std::size_t got = 0;
        if (::BIO_read_ex(input, raw_.data(), pending, &got) == 1) raw_end_ = got;
    }

    // How far raw_ may be filled from the socket: so far that every byte read
    // belongs to a record lying wholly inside the body, so what follows the
    // body (a next request, the client's close_notify) stays in the socket
    // for the stream's own path. A record that begins kRecordHeader +
    // kLongestCiphertext bytes or more before the body's end (counted in
    // raw bytes, never fewer than the plaintext bytes) ends inside it; the
    // record under way began so (else it would not have been read) and may
    // be completed. Moves what is left of raw_ to its front.
    std::size_t read_limit() {
        if (raw_begin_ > 0) {
            std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
            raw_end_ -= raw_begin_;
            raw_begin_ = 0;
        }
        SSL* ssl = stream_.native_handle();
        const std::uint64_t body = *left_ - static_cast<std::uint64_t>(std::max(0, ::SSL_pending(ssl)));
        std::uint64_t limit = body > kRecordHeader + kLongestCiphertext ? body - kRecordHeader - kLongestCiphertext : 0;
        std::size_t at = 0;
        while (raw_end_ - at >= kRecordHeader) {
            const std::size_t length = record_length(at);
            if (length > kLongestCiphertext) {
                log::event(kTarget, log::Level::Debug, "a TLS record of a request body is too long");
                raw_fault_ = true;
                return 0;
            }
            if (raw_end_ - at < kRecordHeader + length) {
                limit = std::max<std::uint64_t>(limit, at + kRecordHeader + length);
                break;
            }
            at += kRecordHeader + length;
        }
        if (raw_end_ > at && raw_end_ - at < kRecordHeader) limit = std::max<std::uint64_t>(limit, at + kRecordHeader);
        return static_cast<std::size_t>(std::min<std::uint64_t>(limit, raw_.size()));
    }

    // Opens the whole records of raw_ into `into` in one pass, as many as fit
    // (the rest of a record larger than what is left of `into` stays in
    // OpenSSL, given out first the next time): the bytes given. Sets
    // raw_fault_ when the records break TLS or end the connection.
    std::size_t open_records(std::span<char> into) {
        SSL* ssl = stream_.native_handle();
        const std::size_t whole = whole_records_end();
        if (whole == raw_begin_ && ::SSL_pending(ssl) <= 0) return 0;
        std::string_view records(raw_.data() + raw_begin_, whole - raw_begin_);
        std::size_t total = 0;
        {
            const SwappedBio source(ssl, SwappedBio::Side::input, span_source_bio_method(), &records);
            if (!source.ok()) {
                raw_fault_ = true;
                return 0;
            }
            while (total < into.size()) {
                std::size_t got = 0;
                const int result = ::SSL_read_ex(ssl, into.data() + total, into.size() - total, &got);
                if (result == 1) {
                    total += got;
                    continue;
                }
                if (::SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) raw_fault_ = true;
                break;
            }
        }
        raw_begin_ = whole - records.size();
        if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
        return total;
    }

    // One read from the connection, within the read time-out and the least
    // rate: the bytes read, or the outcome (already set) that ends the body.
    // `raw`: from the socket itself (TLS records, their plaintext counted for
    // the rate once opened).
    asio::awaitable<std::pair<std::optional<BodyRead>, std::size_t>> read_some(asio::mutable_buffer into,
                                                                                bool raw = false) {
        auto& tcp_layer = beast::get_lowest_layer(stream_);
        // A time-out closes the connection (tcp_stream does): nobody reads an answer there.
        const auto allowance = rate_.allowance();
        const bool rate_bound = allowance < read_timeout_;
        const auto started = std::chrono::steady_clock::now();
        tcp_layer.expires_after(rate_bound ? allowance : BodyRate::Duration(read_timeout_));
        error_code ec;
        std::size_t n = 0;
        if (raw) {
            std::tie(ec, n) = co_await tcp_layer.async_read_some(into, tuple_awaitable);
        } else {
            std::tie(ec, n) = co_await stream_.async_read_some(into, tuple_awaitable);
        }
        tcp_layer.expires_never();
        rate_.waited(std::chrono::steady_clock::now() - started, raw ? 0 : n);
        if (ec == beast::error::timeout && rate_bound) co_return std::pair{std::optional(too_slow()), n};
        if (ec) co_return std::pair{std::optional(finish(ec == beast::error::timeout ? BodyStatus::timeout
                                                                                       : BodyStatus::gone)),
                                    n};
        co_return std::pair{std::optional<BodyRead>(), n};
    }

    BodyRead finish(BodyStatus status) {
        outcome_ = status;
        if (status != BodyStatus::end) {
            log::event(kTarget, log::Level::Debug, "reading a streamed request body failed",
                       {{"status", status == BodyStatus::framing  ? "framing"
                                   : status == BodyStatus::timeout ? "timeout"
                                                                   : "gone"}});
        }
        return BodyRead{status};
    }

    BodyRead too_slow() {
        outcome_ = BodyStatus::timeout;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(rate_.waited());
        log::event(kTarget, log::Level::Info, "a streamed request body came too slowly; connection closed",
                   {{"received", std::to_string(rate_.received())}, {"waited_ms", std::to_string(waited.count())}});
        return BodyRead{BodyStatus::timeout};
    }

    Stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::chrono::milliseconds read_timeout_;
    BodyRate rate_;
    bool continue_pending_;
    std::optional<BodyStatus> outcome_;
    // A body of known length: the bytes not read yet. Absent: chunked.
    std::optional<std::uint64_t> left_;
    // Chunked: decoded bytes not handed out yet (in the parser's piece).
    std::string_view spill_;
    // `read` of a body of known length reads into this.
    std::vector<char> own_;
    // TLS, a body of known length read by raw blocks: the bytes read from
    // the socket and not opened yet, from raw_begin_ to raw_end_ (whole
    // records, the last perhaps in part, each lying wholly inside the body),
    // and whether they broke TLS or ended the connection.
    std::vector<char> raw_;
    std::size_t raw_begin_ = 0;
    std::size_t raw_end_ = 0;
    bool raw_fault_ = false;
};

// Reads the request head into the parser (what async_read_header does),
// telling the parser which bytes it parses.
template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    for (;;) {
        if (buffer.size() > 0) {
            error_code ec;
            const auto data = buffer.data();
            parser.input = {static_cast<const char*>(data.data()), data.size()};
            const std::size_t used = parser.put(data, ec);
            parser.input = {};
            buffer.consume(used);
            if (!ec && parser.is_header_done()) co_return error_code{};
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (!ec && used > 0) continue;
        }
        const auto space = buffer.prepare(beast::read_size(buffer, 65536));
        auto [ec, n] = co_await stream.async_read_some(space, tuple_awaitable);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code end;
            parser.put_eof(end);
            co_return end ? end : bhttp::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

// RFC 9112: only a single "chunked" coding, on HTTP/1.1, frames a request body
// by Transfer-Encoding. Any other coding ("xchunked", "gzip, chunked"), one
// on HTTP/1.0, or a value folded over lines is refused: a peer could frame
// such a request otherwise than we do.
bool transfer_encoding_acceptable(const RequestParser& parser) {
    std::vector<std::string_view> codings;
    for (const auto& header : parser.request.headers.items) {
        if (!iequals(header.name, "transfer-encoding")) continue;
        // Every element, empty ones too: "chunked," is no list we frame by.
        const std::string_view value = header.value;
        for (std::size_t start = 0;;) {
            const auto comma = value.find(',', start);
            std::string_view item = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            codings.push_back(item);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    if (codings.empty()) return true;
    return !parser.folded_transfer_encoding && parser.version >= 11 && codings.size() == 1 &&
           iequals(codings.front(), "chunked");
}

// Answers a request that cannot be (or is not) read with a status and a
// short text, then closes.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned status, std::string_view text = {}) {
    const auto wire = to_wire(Response{status, {}, std::string(text)}, 11, false, false);
    if (co_await write_response(stream, wire)) co_await close_connection(stream);
}

// Whether the peer has closed its side of the connection (FIN: CLOSE_WAIT) or
// reset it. Readable bytes alone prove nothing (pipelined requests, a TLS
// close_notify that comes before the FIN), so the kernel's TCP state decides.
bool peer_closed(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

// Watches a connection while its request's handler runs; when the client has
// gone, cancels the handler (terminal cancellation through `signal`). Lives on
// the connection's worker thread only.
struct PeerWatch : std::enable_shared_from_this<PeerWatch> {
    // While bytes are pending the socket stays readable: the state is polled instead.
    static constexpr auto kPollInterval = std::chrono::milliseconds(250);

    explicit PeerWatch(tcp::socket& s) : socket(s), timer(s.get_executor()) {}

    void start() {
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            if (self->stopped || ec) return;
            self->check();
        });
    }

    void poll() {
        timer.expires_after(kPollInterval);
        timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (self->stopped || ec) return;
            self->check();
        });
    }

    void check() {
        if (peer_closed(socket.native_handle())) {
            peer_gone = true;
            signal.emit(asio::cancellation_type::terminal);
            return;
        }
        poll();
    }

    // The handler has ended: no more checks (pending ones end on their own).
    void stop() {
        stopped = true;
        error_code ignored;
        socket.cancel(ignored);
        timer.cancel();
    }

    tcp::socket& socket;
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool stopped = false;
    bool peer_gone = false;
};

// Runs the request's handler as a task of its own: with a log span context of
// its own (every line it writes shows only this request's spans), and
// cancelled when the client closes the connection meanwhile.
asio::awaitable<Response> run_handler(Application& app, Request request, PeerWatch& watch) {
    const log::SpanExecutor<asio::any_io_executor> executor(co_await asio::this_coro::executor,
                                                            log::new_span_context());
    auto completion = asio::bind_cancellation_slot(watch.signal.slot(), asio::use_awaitable);
    auto task = asio::co_spawn(executor, app.handle(std::move(request)), std::move(completion));
    watch.start();
    co_return co_await std::move(task);
}

// Whether the request's Host names this machine. HTTP/1.1 requires exactly
// one Host (RFC 9112 section 3.2); an HTTP/1.0 request may give none.
bool host_allowed(const Request& request, unsigned version, const HostCheck& hosts, std::string_view local_address) {
    std::optional<std::string_view> host;
    for (const auto& header : request.headers.items) {
        if (!iequals(header.name, "host")) continue;
        if (host) return false;
        host = header.value;
    }
    if (!host) {
        if (version < 11) return true;
        log::event(kTarget, log::Level::Debug, "refused an HTTP/1.1 request without Host");
        return false;
    }
    if (hosts.allows(*host, local_address)) return true;
    log::event(kTarget, log::Level::Debug, "refused a request for another host",
               {{"host", log::quoted(std::string(*host).substr(0, 256))}});
    return false;
}

constexpr std::string_view kOtherAccountRefusal = "Requests from another account of this machine are not allowed";

// Whether a WARN of kind `what` about `peer` is due: one per kind, peer and minute.
bool warning_due(std::string_view what, const std::string& peer) {
    constexpr auto kQuiet = std::chrono::minutes(1);
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_warned;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    const auto [entry, fresh] = last_warned.try_emplace(std::string(what) + ' ' + peer, now);
    if (!fresh && now - entry->second < kQuiet) return false;
    entry->second = now;
    return true;
}

// One WARN per peer uid (an unknown owner counting as one) and minute.
void warn_other_account(const PeerAccount& account) {
    const std::string uid = account.uid ? std::to_string(*account.uid) : std::string("unknown");
    if (!warning_due("other account", uid)) return;
    log::event(kTarget, log::Level::Warn, "refused a request from another account",
               {{"uid", uid}, {"port", std::to_string(account.port)}});
}

// One WARN per peer and minute.
void warn_too_many(const PeerAccount& account, std::size_t limit) {
    if (!warning_due("too many", account.key())) return;
    log::event(kTarget, log::Level::Warn, "refused a connection: its peer holds the most connections allowed",
               {{"peer", account.key()}, {"limit", std::to_string(limit)}});
}

// What every exchange of one connection needs besides its stream.
struct Session {
    Application& app;
    const ServerOptions& options;
    const HostCheck& hosts;
    std::string local_address;
    PeerAccount peer;
};

template <class Stream>
asio::awaitable<Next> serve_one(Stream& stream, beast::flat_buffer& buffer, const Session& session) {
    Application& app = session.app;
    const std::uint64_t body_limit = session.options.body_limit;
    auto& tcp_layer = beast::get_lowest_layer(stream);
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);  // judged below, once the head is known

    tcp_layer.expires_after(kHeadTimeout);
    {
        auto reading = read_head(stream, buffer, parser);
        const error_code ec = co_await std::move(reading);
        if (ec) {
            // Not HTTP: answer once and close.
            if (is_malformed(ec)) co_await refuse(stream, ec == bhttp::error::header_limit ? 431 : 400);
            co_return Next::Close;
        }
    }
    if (!transfer_encoding_acceptable(parser)) {
        co_await refuse(stream, 400);
        co_return Next::Close;
    }

    if (!host_allowed(parser.request, parser.version, session.hosts, session.local_address)) {
        co_await refuse(stream, 400);
        co_return Next::Close;
    }

    if (const auto& others_may = session.options.other_accounts_may;
        others_may && session.peer.other && !others_may(parser.request)) {
        warn_other_account(session.peer);
        co_await refuse(stream, 403, kOtherAccountRefusal);
        co_return Next::Close;
    }

    // A route that streams its body reads it itself, as its handler runs;
    // every other body is read whole now, up to the limit.
    const bool streamed = app.streams_body(parser.request);
    bool too_large = false;
    if (const auto length = parser.content_length(); !streamed && length && *length > body_limit) too_large = true;
    if (!streamed && !too_large && !parser.is_done()) {
        if (expects_continue(parser)) {
            tcp_layer.expires_after(kWriteTimeout);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), tuple_awaitable);
            (void)n;
            if (ec) co_return Next::Close;
        }
        parser.body_limit(body_limit);
        tcp_layer.expires_after(kBodyTimeout);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        (void)n;
        if (ec == bhttp::error::body_limit) {
            too_large = true;
        } else if (ec) {
            // A body that breaks the framing (a bad chunk size): answer once and close.
            if (is_malformed(ec)) co_await refuse(stream, 400);
            co_return Next::Close;
        }
    }
    tcp_layer.expires_never();

    const unsigned version = parser.version;
    const bool head_request = parser.method == bhttp::verb::head;
    bool keep_alive = parser.keep_alive() && !too_large;
    std::optional<StreamedBody<Stream>> body;
    if (streamed) {
        const ServerOptions& o = session.options;
        body.emplace(stream, buffer, parser, o.stream_read_timeout, BodyRate(o.stream_rate_window, o.stream_min_rate));
    }
    Request request = std::move(parser.request);
    if (too_large) {
        request.body_too_large = true;
        request.body.clear();
        request.body.shrink_to_fit();
    }
    if (body) request.body_source = &*body;

    std::optional<Response> response;
    const auto watch = std::make_shared<PeerWatch>(tcp_layer.socket());
    try {
        auto answer = run_handler(app, std::move(request), *watch);
        response = co_await std::move(answer);
    } catch (const std::exception& e) {
        if (!watch->peer_gone) {
            log::event(kTarget, log::Level::Error, "request handler failed; answering 500",
                       {{"error", log::quoted(e.what())}});
        }
    } catch (...) {
        if (!watch->peer_gone) {
            log::event(kTarget, log::Level::Error, "request handler failed; answering 500",
                       {{"error", "unknown exception"}});
        }
    }
    watch->stop();
    if (watch->peer_gone) {
        // Nobody reads the answer: the connection and its descriptor go at once.
        log::event(kTarget, log::Level::Debug, "the client closed the connection; request cancelled");
        tcp_layer.close();
        co_return Next::Close;
    }
    if (!response) response = internal_error();
    // Unread body bytes would be taken for the next request.
    if (body && !body->complete()) keep_alive = false;

    const auto wire = to_wire(std::move(*response), version, head_request, keep_alive);
    if (!co_await write_response(stream, wire)) co_return Next::Close;
    if (!wire.keep_alive) {
        co_await close_connection(stream);
        co_return Next::Close;
    }
    co_return Next::KeepAlive;
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const Session& session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto exchange = serve_one(stream, buffer, session);
        if (co_await std::move(exchange) == Next::Close) co_return;
    }
}

asio::awaitable<void> connection(tcp::socket socket, Application& app, const ServerOptions& options,
                                 const HostCheck& hosts, PeerConnections& peers) {
    const core::BurstTrim::Work counted(connection_memory());
    // Its peer, looked up once before anything is read; a connection more
    // than its peer may hold is closed at once.
    PeerAccount peer;
    if (options.other_accounts_may || options.connections_per_peer > 0) {
        auto lookup = look_up_peer(socket);
        peer = co_await std::move(lookup);
    }
    const auto slot = peers.take(peer.key());
    if (!slot) {
        warn_too_many(peer, options.connections_per_peer);
        co_return;
    }
    error_code local_ec;
    const auto local = socket.local_endpoint(local_ec);
    const Session session{app, options, hosts, local_ec ? std::string() : local.address().to_string(),
                          std::move(peer)};
    const auto& tls = options.tls;
    beast::tcp_stream tcp_stream(std::move(socket));
    if (!tls) {
        auto exchanges = serve_requests(tcp_stream, session);
        co_await std::move(exchanges);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), tls->impl().context);
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (ec) {
        log::event(kTarget, log::Level::Debug, "TLS handshake failed", {{"error", log::quoted(error_text(ec))}});
        co_return;
    }
    auto exchanges = serve_requests(stream, session);
    co_await std::move(exchanges);
}

}  // namespace

// --------------------------------- server ----------------------------------

void Server::Impl::stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    accept_context.stop();
    for (auto& worker : workers)
        if (worker->context) worker->context->stop();
}

void Server::Impl::worker_main(Worker& worker) {
    bool ok = false;
    try {
        worker.app = options.factory ? options.factory() : nullptr;
        if (!worker.app) throw std::runtime_error("the application factory built no application");
        ok = true;
    } catch (...) {
        std::lock_guard lock(mutex);
        if (!factory_error) factory_error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        ++started;
    }
    started_cv.notify_all();
    if (!ok) return;
    for (;;) {
        try {
            worker.context->run();
            return;
        } catch (const std::exception& e) {
            log::event(kTarget, log::Level::Error, "worker event loop failed; continuing",
                       {{"error", log::quoted(e.what())}});
        }
    }
}

void Server::Impl::hand_over(tcp::socket socket, const tcp::endpoint& local) {
    Worker& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    // Move the connection onto the worker's own event loop.
    error_code ec;
    const auto fd = socket.release(ec);
    if (ec) return;
    tcp::socket moved(worker.context->get_executor());
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    Application& app = *worker.app;
    asio::post(*worker.context, [this, &worker, &app, moved = std::move(moved)]() mutable {
        asio::co_spawn(*worker.context, connection(std::move(moved), app, options, *hosts, peers),
                       [](std::exception_ptr error) {
                           connection_memory().trim_if_quiet();
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               log::event(kTarget, log::Level::Error, "connection failed",
                                          {{"error", log::quoted(e.what())}});
                           } catch (...) {
                               log::event(kTarget, log::Level::Error, "connection failed");
                           }
                       });
    });
}

asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
    error_code local_ec;
    const tcp::endpoint local = acceptor.local_endpoint(local_ec);
    for (;;) {
        if (options.descriptor_reserve > 0 && !descriptors.room_for_one()) {
            // Too few free: connections wait in the backlog until some return.
            if (!short_of_descriptors) {
                short_of_descriptors = true;
                log::event(kTarget, log::Level::Warn, "not accepting connections: too few free descriptors",
                           {{"reserve", std::to_string(options.descriptor_reserve)}});
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple_awaitable);
            if (!acceptor.is_open()) co_return;
            continue;
        }
        if (short_of_descriptors) {
            short_of_descriptors = false;
            log::event(kTarget, log::Level::Info, "accepting connections again: descriptors are free");
        }
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            log::event(kTarget, log::Level::Warn, "accepting a connection failed",
                       {{"error", log::quoted(error_text(ec))}});
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                // Out of resources: give open connections a moment to end.
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(tuple_awaitable);
            }
            continue;
        }
        descriptors.accepted();
        hand_over(std::move(socket), local);
    }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
    impl_->stop();
    for (auto& worker : impl_->workers)
        if (worker->thread.joinable()) worker->thread.join();
}

std::optional<std::string> Server::bind() {
    Impl& m = *impl_;
    if (m.bound) return "the server is already bound";
    const std::string& text = m.options.listen_address;
    if (m.options.tls && !m.options.tls->ready()) return "the TLS key and certificate are not loaded";
    const auto host_port = split_host_port(text);
    if (!host_port) return "invalid listen address \"" + text + "\": expected host:port";

    error_code ec;
    tcp::resolver resolver(m.accept_context);
    const auto results = resolver.resolve(host_port->host, std::to_string(host_port->port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty())
        return "cannot resolve the listen address \"" + text + "\": " + (ec ? error_text(ec) : "no address");

    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
    }

    // Every address of the name is bound. One that is in use fails the bind;
    // one that this host cannot have (no IPv6, say) is skipped while another binds.
    std::vector<tcp::acceptor> acceptors;
    unsigned short port = host_port->port;
    std::string last_error;
    for (auto endpoint : endpoints) {
        if (port != 0) endpoint.port(port);
        tcp::acceptor acceptor(m.accept_context);
        const auto fail = [&](const char* step) {
            last_error = "cannot " + std::string(step) + " " + text + " (" + endpoint.address().to_string() +
                         "): " + error_text(ec);
        };
        acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            fail("open a socket for");
            continue;
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        acceptor.bind(endpoint, ec);
        if (ec) {
            fail("bind");
            m.address_in_use = ec == asio::error::address_in_use;
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) return last_error;
            continue;
        }
        acceptor.listen(m.options.backlog, ec);
        if (ec) {
            fail("listen on");
            m.address_in_use = ec == asio::error::address_in_use;
            if (ec == asio::error::address_in_use) return last_error;
            continue;
        }
        if (port == 0) port = acceptor.local_endpoint(ec).port();
        acceptors.push_back(std::move(acceptor));
    }
    if (acceptors.empty()) return last_error;
    m.acceptors = std::move(acceptors);
    m.port = port;
    std::vector<std::string> names = m.options.host_names;
    names.push_back(host_port->host);
    m.hosts.emplace(std::move(names), port);
    m.bound = true;
    return std::nullopt;
}

unsigned short Server::port() const { return impl_->port; }

bool Server::address_in_use() const { return impl_->address_in_use; }

void Server::stop() { impl_->stop(); }

void Server::run() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        if (!m.bound) throw std::logic_error("Server::run needs a successful bind");
        if (m.run_called) throw std::logic_error("Server::run runs once");
        m.run_called = true;
        if (!m.stopping) {
            for (std::size_t i = 0; i < m.options.workers; ++i) {
                auto worker = std::make_unique<Impl::Worker>();
                worker->context = std::make_unique<asio::io_context>(1);
                worker->work.emplace(worker->context->get_executor());
                m.workers.push_back(std::move(worker));
            }
        }
    }
    for (auto& worker : m.workers) worker->thread = std::thread([&m, w = worker.get()] { m.worker_main(*w); });

    std::exception_ptr factory_error;
    {
        std::unique_lock lock(m.mutex);
        m.started_cv.wait(lock, [&] { return m.started == m.workers.size(); });
        factory_error = m.factory_error;
    }

    if (factory_error) {
        m.stop();
    } else {
        std::optional<asio::signal_set> signals;
        if (m.options.stop_on_signals) {
            signals.emplace(m.accept_context, SIGINT, SIGTERM);
            signals->async_wait([&m](const error_code& ec, int signal_number) {
                if (ec) return;
                log::event(kTarget, log::Level::Info, "stopping on signal",
                           {{"signal", std::to_string(signal_number)}});
                m.stop();
            });
        }
        for (auto& acceptor : m.acceptors)
            asio::co_spawn(m.accept_context, m.accept_loop(acceptor), asio::detached);
        m.accept_context.run();
        if (signals) {
            error_code ignored;
            signals->cancel(ignored);
            signals.reset();  // gives the signals their default handling back
        }
        m.stop();  // also when the accept loops ended by themselves
    }

    for (auto& acceptor : m.acceptors) {
        error_code ignored;
        acceptor.close(ignored);
    }
    for (auto& worker : m.workers)
        if (worker->thread.joinable()) worker->thread.join();

    // Drop the open connections (their coroutines) before the applications they use.
    for (auto& worker : m.workers) {
        std::unique_ptr<asio::io_context> context;
        {
            std::lock_guard lock(m.mutex);
            worker->work.reset();
            context = std::move(worker->context);
        }
        context.reset();
        worker->app.reset();
    }
    if (factory_error) std::rethrow_exception(factory_error);
}

}  // namespace vrk::http
