// The X11 clipboard backend against an X server that sends the fuzzer's
// bytes. The input's first byte is the plan: four calls, two bits each (0, 1:
// a read; 2: the backend takes the clipboard over with a text; 3: with the
// empty text); the rest is all the server sends on its connection (the set-up's
// answer, then replies, events and errors), written at once on a socket pair
// whose end the backend is handed as the judged socket; what the backend
// sends is read and dropped. Through the plan the backend connects, reads
// the clipboard (plain and incremental transfers), takes it over and serves
// it (the requests of other programs among the events), and reads what it
// serves. Later connections find the server gone.
//
// libxcb takes the end of a connection as its end at once, replies it holds
// unread included, so the server closes only once the relay has read all it
// sent and the backend has sent nothing for a moment (it waits for more):
// a backend still busy then loses its last replies, which costs coverage,
// never a false finding.
//
// Properties: no memory error, no crash and no hang (every call returns
// within the bound, as the end of the input ends the connection); a text
// read is never longer than kClipboardMostText.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "sys/clipboard_x11.hpp"

namespace {

// Inputs beyond this are passed over: the pair holds them without a wait.
constexpr std::size_t kMostInput = 64u << 10;
// How long a backend that sends nothing is taken to wait for more.
constexpr timespec kQuiet{0, 100'000};

// Whether the relay has read all the server sent.
bool all_taken(int fd) {
    int unread = 0;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMostInput) return 0;
    const std::uint8_t plan = data[0];
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::thread server;
    bool first = true;
    {
        auto backend = vrk::sys::x11_clipboard_on(":fuzz", [&](std::chrono::steady_clock::time_point) {
            vrk::sys::XServerSocket socket;
            int pair[2];
            if (!first || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return socket;
            first = false;
            // The server: its bytes, then the end of its side; what comes is dropped.
            server = std::thread([fd = pair[1], &stream] {
                std::size_t at = 0;
                while (at < stream.size()) {
                    const auto n = ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                char sink[4096];
                for (bool closed = false;;) {
                    pollfd p{fd, POLLIN, 0};
                    const int n = ::ppoll(&p, 1, closed ? nullptr : &kQuiet, nullptr);
                    if (n == 0 && all_taken(fd)) {
                        ::shutdown(fd, SHUT_WR);
                        closed = true;
                    }
                    if (n > 0 && ::read(fd, sink, sizeof sink) <= 0) break;
                }
                ::close(fd);
            });
            socket.outcome = vrk::sys::XOpen::connected;
            socket.fd = pair[0];
            return socket;
        });
        for (int call = 0; call < 4; ++call) {
            const int step = (plan >> (2 * call)) & 3;
            if (step >= 2) {
                backend->set_text(step == 2 ? "word" : "");
                continue;
            }
            const auto text = backend->read_text();
            VRK_FUZZ_CHECK(!text || text->size() <= vrk::sys::kClipboardMostText);
        }
    }
    if (server.joinable()) server.join();
    return 0;
}
