// A large TLS request body of known length, read from the socket in raw
// blocks whose whole records are opened in one pass straight into the
// handler's block (the part of StreamedBody that does so).
#include "http/request_body.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/log.hpp"
#include "http/swapped_bio.hpp"

namespace vrk::http::detail {

namespace {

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

}  // namespace

// Whether the next bytes come by raw blocks: those already read that way
// first; else a TLS body with enough left, its connection between records
// (nothing of a record begun inside OpenSSL) and uncompressed (a record's
// plaintext never longer than its ciphertext).
template <class Stream>
bool StreamedBody<Stream>::records() {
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

template <class Stream>
std::size_t StreamedBody<Stream>::record_length(std::size_t at) const {
    return static_cast<std::size_t>(static_cast<unsigned char>(raw_[at + 3])) << 8 |
           static_cast<unsigned char>(raw_[at + 4]);
}

// The end of the whole records in raw_.
template <class Stream>
std::size_t StreamedBody<Stream>::whole_records_end() const {
    std::size_t at = raw_begin_;
    while (raw_end_ - at >= kRecordHeader && raw_end_ - at >= kRecordHeader + record_length(at))
        at += kRecordHeader + record_length(at);
    return at;
}

// The next bytes of the body (at most `into.size()`) opened from raw
// blocks: what was read already, else what one read of the socket brings
// (`wait`: waiting for it; else only when the socket has bytes). No bytes:
// nothing more is here.
template <class Stream>
auto StreamedBody<Stream>::read_records(std::span<char> into, bool wait) -> asio::awaitable<Got> {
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
template <class Stream>
void StreamedBody<Stream>::take_rbio_bytes() {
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
template <class Stream>
std::size_t StreamedBody<Stream>::read_limit() {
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
template <class Stream>
std::size_t StreamedBody<Stream>::open_records(std::span<char> into) {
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

// A plain connection's body never comes by raw blocks: it needs only the two
// members that say so.
template bool StreamedBody<PlainStream>::records();
template auto StreamedBody<PlainStream>::read_records(std::span<char>, bool) -> asio::awaitable<Got>;

template bool StreamedBody<TlsStream>::records();
template std::size_t StreamedBody<TlsStream>::record_length(std::size_t) const;
template std::size_t StreamedBody<TlsStream>::whole_records_end() const;
template auto StreamedBody<TlsStream>::read_records(std::span<char>, bool) -> asio::awaitable<Got>;
template void StreamedBody<TlsStream>::take_rbio_bytes();
template std::size_t StreamedBody<TlsStream>::read_limit();
template std::size_t StreamedBody<TlsStream>::open_records(std::span<char>);

}  // namespace vrk::http::detail
