#include "sys/x11_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/crypto.h>

namespace vrk::sys {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64u << 10;
// What waits for the other side before the relay stops reading this one.
constexpr std::size_t kMostPending = 256u << 10;

constexpr std::uint8_t kReply = 1;
constexpr std::uint8_t kGenericEvent = 35;

void non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A buffer of the relay, reserved once (so it never moves), wiped as far as
// it was ever filled.
struct Pending {
    Pending() { bytes.reserve(kChunk + kMostPending); }
    ~Pending() { wipe(); }
    void append(const char* data, std::size_t size) {
        bytes.append(data, size);
        filled = std::max(filled, bytes.size());
    }
    void wipe() {
        bytes.resize(filled);
        if (filled > 0) OPENSSL_cleanse(bytes.data(), filled);
        bytes.clear();
    }
    std::string bytes;
    std::size_t filled = 0;
};

// The server's stream cut into X's units.
class Framer {
public:
    explicit Framer(std::size_t most_unit) : most_unit_(most_unit) {}

    void set_order(bool little) { little_ = little; }
    bool setup_answered() const { return setup_answered_; }

    // Appends the whole units' bytes of `data` to `out` (a unit's header
    // only once it is judged); false at a unit beyond the bound.
    bool feed(const unsigned char* data, std::size_t size, Pending& out) {
        std::size_t at = 0;
        while (at < size) {
            if (body_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_, size - at));
                out.append(reinterpret_cast<const char*>(data + at), take);
                body_ -= take;
                at += take;
                if (body_ == 0 && in_setup_) setup_answered_ = true;
                continue;
            }
            const std::size_t need = in_setup_ && !setup_answered_ ? 8 : 32;
            const std::size_t take = std::min(need - have_, size - at);
            std::copy_n(data + at, take, head_ + have_);
            have_ += take;
            at += take;
            if (have_ < need) break;
            have_ = 0;
            std::uint64_t extra = 0;
            if (need == 8) {
                extra = 4u * std::uint64_t{word16(head_ + 6)};
                if (!setup_fits(extra)) return false;
            }
            else if (head_[0] == kReply || (head_[0] & 0x7f) == kGenericEvent) extra = 4u * std::uint64_t{word32(head_ + 4)};
            if (extra > most_unit_) return false;
            out.append(reinterpret_cast<const char*>(head_), need);
            body_ = extra;
            if (need == 8 && extra == 0) setup_answered_ = true;
            if (need == 32) in_setup_ = false;
        }
        return true;
    }

    ~Framer() { OPENSSL_cleanse(head_, sizeof head_); }

private:
    // Whether the set-up's answer holds what libxcb reads of it unchecked: on
    // success the fixed fields (resource ids, request length), on failure the
    // reason as long as byte 1 says. Any other status is no answer X has.
    bool setup_fits(std::uint64_t extra) const {
        constexpr std::uint64_t kFixedPart = 32;  // xcb_setup_t beyond the 8 bytes of the header
        switch (head_[0]) {
            case 0:
                return head_[1] <= extra;
            case 1:
                return extra >= kFixedPart;
            case 2:
                return true;
            default:
                return false;
        }
    }

    std::uint16_t word16(const unsigned char* p) const {
        return static_cast<std::uint16_t>(little_ ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
    }
    std::uint32_t word32(const unsigned char* p) const {
        const std::uint32_t a = p[0], b = p[1], c = p[2], d = p[3];
        return little_ ? a | b << 8 | c << 16 | d << 24 : a << 24 | b << 16 | c << 8 | d;
    }

    std::size_t most_unit_;
    bool little_ = true;
    bool in_setup_ = true;
    bool setup_answered_ = false;
    unsigned char head_[32] = {};
    std::size_t have_ = 0;
    std::uint64_t body_ = 0;
};

}  // namespace

XRelay::XRelay(int server_fd, std::size_t most_unit, Clock::time_point setup_deadline)
    : server_(server_fd), most_unit_(most_unit), setup_deadline_(setup_deadline) {
    int pair[2];
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    ours_ = pair[0];
    client_ = pair[1];
    non_blocking(ours_);
    non_blocking(server_);
    thread_ = std::thread([this] { run(); });
}

XRelay::~XRelay() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (const int fd : {server_, ours_, client_, wake_})
        if (fd >= 0) ::close(fd);
}

int XRelay::take_client() {
    const int fd = client_;
    client_ = -1;
    return fd;
}

void XRelay::run() {
    Pending up, down;
    // What one read brings, wiped as far as reads filled it.
    const std::unique_ptr<char[]> chunk(new char[kChunk]);
    std::size_t chunk_filled = 0;
    Framer framer(most_unit_);
    bool order_known = false;
    bool server_open = true;     // the server may still send
    bool server_takes = true;    // and still takes what libxcb sends
    bool client_ended = false;   // libxcb was given the end of the server's stream
    for (;;) {
        if (!server_open && down.bytes.empty() && !client_ended) {
            // libxcb reads what came, then the end; what it still sends is
            // passed on while the server takes it.
            ::shutdown(ours_, SHUT_WR);
            client_ended = true;
        }
        if (!server_takes && !up.bytes.empty()) up.wipe();
        pollfd fds[3] = {{wake_, POLLIN, 0}, {ours_, 0, 0}, {server_, 0, 0}};
        if (up.bytes.size() < kMostPending) fds[1].events |= POLLIN;
        if (!down.bytes.empty()) fds[1].events |= POLLOUT;
        if (server_open && order_known && down.bytes.size() < kMostPending) fds[2].events |= POLLIN;
        if (server_takes && !up.bytes.empty()) fds[2].events |= POLLOUT;
        int timeout = -1;
        if (!framer.setup_answered()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(setup_deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                break;
            }
            timeout = static_cast<int>(left);
        }
        // A server that sent its last is asked only to take what is pending.
        const bool ask_server = server_open || (server_takes && !up.bytes.empty());
        const int n = ::poll(fds, ask_server ? 3 : 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;  // the deadline, checked above
        if (fds[0].revents != 0) break;
        if ((fds[1].revents & POLLIN) != 0) {
            const auto got = ::read(ours_, chunk.get(), kChunk);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;  // libxcb is done
            if (got > 0) {
                if (!order_known) {
                    framer.set_order(chunk[0] != 'B');
                    order_known = true;
                }
                chunk_filled = std::max(chunk_filled, static_cast<std::size_t>(got));
                up.append(chunk.get(), static_cast<std::size_t>(got));
            }
        } else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            break;
        }
        if ((fds[1].revents & POLLOUT) != 0 && !down.bytes.empty()) {
            const auto sent = ::send(ours_, down.bytes.data(), down.bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) break;
            if (sent > 0) down.bytes.erase(0, static_cast<std::size_t>(sent));
        }
        if (!ask_server) continue;
        if ((fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && server_takes && !up.bytes.empty()) {
            const auto sent = ::send(server_, up.bytes.data(), up.bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) server_takes = false;
            if (sent > 0) up.bytes.erase(0, static_cast<std::size_t>(sent));
        }
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && server_open && order_known &&
            down.bytes.size() < kMostPending) {
            const auto got = ::read(server_, chunk.get(), kChunk);
            if (got > 0) chunk_filled = std::max(chunk_filled, static_cast<std::size_t>(got));
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                server_open = false;
            } else if (got > 0 &&
                       !framer.feed(reinterpret_cast<const unsigned char*>(chunk.get()), static_cast<std::size_t>(got), down)) {
                cut_ = true;
                break;
            }
        }
    }
    ::shutdown(ours_, SHUT_RDWR);
    ::shutdown(server_, SHUT_RDWR);
    if (chunk_filled > 0) OPENSSL_cleanse(chunk.get(), chunk_filled);
}

}  // namespace vrk::sys
