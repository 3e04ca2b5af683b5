#include "http/file_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "http/swapped_bio.hpp"

namespace vrk::http::detail {

namespace {

// Most bytes read from the file for one block of a file answer (on TLS,
// sealed and sent in one piece).
constexpr std::size_t kFilePiece = 256 * 1024;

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

}  // namespace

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
asio::awaitable<bool> write_held(Stream& stream, std::string_view head, std::string_view body) {
    if constexpr (!is_tls<Stream>) {
        std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body)};
        auto& tcp_layer = beast::get_lowest_layer(stream);
        tcp_layer.expires_after(kWriteTimeout);
        auto [ec, n] = co_await asio::async_write(tcp_layer, both, tuple_awaitable);
        (void)n;
        co_return !ec;
    } else {
        std::string sealed;
        std::string_view plain = head;
        std::string_view rest = body;
        // The head goes with the body's first block.
        do {
            const std::size_t take = std::min(rest.size(), kFilePiece);
            sealed.clear();
            if (!plain.empty() && !seal(stream.native_handle(), plain, sealed)) co_return false;
            if (take > 0 && !seal(stream.native_handle(), rest.substr(0, take), sealed)) co_return false;
            rest.remove_prefix(take);
            plain = {};
            auto sending = send_block(stream, asio::buffer(sealed));
            if (!co_await std::move(sending)) co_return false;
        } while (!rest.empty());
        co_return true;
    }
}

template asio::awaitable<bool> write_held(PlainStream&, std::string_view, std::string_view);
template asio::awaitable<bool> write_held(TlsStream&, std::string_view, std::string_view);

template asio::awaitable<bool> write_file(PlainStream&, const FileBody&);
template asio::awaitable<bool> write_file(TlsStream&, const FileBody&);

}  // namespace vrk::http::detail
