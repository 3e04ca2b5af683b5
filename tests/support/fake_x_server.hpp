// An X server of the test's own account that speaks just enough of the
// protocol for vrk-api's clipboard (set-up, InternAtom, GetSelectionOwner,
// ConvertSelection, GetProperty, ChangeProperty) and lies where it is told
// to: a property reply whose value claims more bytes than the reply carries,
// the same for a piece of an incremental transfer, or a reply whose header
// announces a gigabyte.
//
//     FakeXServer x(FakeXServer::Lie::property_length);
//     options.env = {{"DISPLAY", x.display()}};
//     ... GET /clipboard ...
//     EXPECT_TRUE(wait_until([&] { return x.closed() >= 1; }));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace vrk::test {

// Serves X clients over a UNIX socket from one thread, one connection after the other. The
// constructor takes a free display and starts the thread; serve accepts, and converse cuts the
// received bytes into requests and answers them through setup_answer, reply and property_notify.
// No property is stored: what a read returns is made up from the chosen Lie and the connection's
// atom table. The destructor stops the thread through stop_, and display names a usable server
// only when listening is true.
class FakeXServer {
public:
    enum class Lie { property_length, increment_length, huge_reply };

    // Tries up to 500 numbers from 3000 plus the process id modulo 2000: process 12345 begins at
    // 3345, then tries 3346. A socket file already there fails the bind too, so its number is
    // passed over. If none can be had, no thread starts.
    explicit FakeXServer(Lie lie) : lie_(lie) {
        std::filesystem::create_directories("/tmp/.X11-unix");
        // A display number no server holds (bind is the atomic check).
        for (int n = 3000 + ::getpid() % 2000, tries = 0; tries < 500; ++n, ++tries) {
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
                listener_ = fd;
                number_ = n;
                path_ = path;
                break;
            }
            ::close(fd);
        }
        if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed, because it polls that descriptor until
    // it sees stop_, at most 50 ms later. Removing the socket file frees the number for a later
    // bind.
    ~FakeXServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    FakeXServer(const FakeXServer&) = delete;
    FakeXServer& operator=(const FakeXServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    std::string display() const { return ":" + std::to_string(number_); }
    // Connections the client ended (or that broke).
    int closed() const { return closed_.load(); }

private:
    // Numbers go out in the machine's own byte order. The order byte that opens the client's
    // set-up is not looked at, so the client must use the same order.
    static void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
    static void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    static std::uint16_t get16(const std::string& in, std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, in.data() + at, 2);
        return v;
    }
    static std::uint32_t get32(const std::string& in, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, in.data() + at, 4);
        return v;
    }

    // Waits (in steps, so that the destructor is heard) for `fd` to be readable.
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // A second client waits in the listen queue until converse is done with the first. The count
    // rises after the close, so a test that sees it knows the descriptor is gone.
    void serve() {
        while (readable(listener_)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            converse(fd);
            ::close(fd);
            ++closed_;
        }
    }

    // The set-up reply: an 8-byte header (success, protocol 11.0, length in 4-byte words), then 32
    // fixed bytes and a screen of 40. That makes 72 bytes, or 18 words; a changed body must stay a
    // multiple of 4, or the length no longer fits it.
    static std::string setup_answer() {
        std::string body;
        put32(body, 1);           // release
        put32(body, 0x00400000);  // resource id base
        put32(body, 0x001fffff);  // resource id mask
        put32(body, 256);         // motion buffer
        put16(body, 0);           // vendor length
        put16(body, 0xffff);      // largest request
        body += std::string("\x01\x00\x00\x00\x20\x20\x08\xff", 8);  // 1 screen, no formats, orders, keycodes
        put32(body, 0);
        // The screen: root 0x100, no depths.
        put32(body, 0x100);
        put32(body, 0x20);
        put32(body, 0xffffff);
        put32(body, 0);
        put32(body, 0);
        put16(body, 640);
        put16(body, 480);
        put16(body, 100);
        put16(body, 100);
        put16(body, 1);
        put16(body, 1);
        put32(body, 0x21);
        body += std::string("\x00\x00\x18\x00", 4);
        std::string out("\x01\x00", 2);
        put16(out, 11);
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(body.size() / 4));
        return out + body;
    }

    // 32 bytes, with `rest24` padded by zeros, then `extra`. `words` is the length announced for
    // `extra` in 4-byte units and is not derived from it, which is what lets converse announce
    // more than it sends; the true value for 4 bytes is 1.
    static std::string reply(std::uint16_t seq, std::uint8_t detail, const std::string& rest24, std::uint32_t words,
                             const std::string& extra = {}) {
        std::string out;
        out += '\x01';
        out += static_cast<char>(detail);
        put16(out, seq);
        put32(out, words);
        out += rest24;
        out.resize(32, '\0');
        return out + extra;
    }

    static std::string property_notify(std::uint16_t seq, std::uint32_t window, std::uint32_t atom) {
        std::string out("\x1c\x00", 2);
        put16(out, seq);
        put32(out, window);
        put32(out, atom);
        put32(out, 1000);  // time
        out.resize(32, '\0');  // state: NewValue
        return out;
    }

    // send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into an error
    // here instead of a SIGPIPE, which would end the test program.
    bool send_all(int fd, const std::string& data) {
        std::size_t at = 0;
        while (at < data.size()) {
            const auto n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Bytes gather in `in`, since one read may end inside a request or hold several. Atoms,
    // sequence number and `gets` start afresh for each connection.
    void converse(int fd) {
        std::string in;
        char buffer[4096];
        bool set_up = false;
        std::uint16_t seq = 0;
        int gets = 0;
        std::map<std::string, std::uint32_t> atoms;
        std::uint32_t owner = 0x500000;
        while (readable(fd)) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            in.append(buffer, static_cast<std::size_t>(n));
            if (!set_up) {
                if (in.size() < 12) continue;
                // 12 bytes and two authorisation strings, each padded to a multiple of 4: lengths
                // 18 and 16 give 12 + 20 + 16 = 48. Bytes beyond that stay in `in` as the first
                // requests.
                const std::size_t need = 12 + ((get16(in, 6) + 3u) & ~3u) + ((get16(in, 8) + 3u) & ~3u);
                if (in.size() < need) continue;
                in.erase(0, need);
                set_up = true;
                if (!send_all(fd, setup_answer())) return;
            }
            while (in.size() >= 4) {
                // A request states its length in 4-byte words, header included. Zero would take
                // nothing off `in` and loop for ever.
                const std::size_t size = 4u * get16(in, 2);
                if (size == 0) return;
                if (in.size() < size) break;
                const std::string request = in.substr(0, size);
                in.erase(0, size);
                // Requests without an answer count too: the client numbers them the same way and
                // matches replies by this number.
                ++seq;
                std::string out;
                switch (static_cast<std::uint8_t>(request[0])) {
                    case 16: {  // InternAtom
                        const std::string name = request.substr(8, get16(request, 4));
                        // A known name keeps its atom, a new one gets the next number: the first
                        // 300, the second 301.
                        const auto [it, added] = atoms.emplace(name, 300 + static_cast<std::uint32_t>(atoms.size()));
                        std::string rest;
                        put32(rest, it->second);
                        out = reply(seq, 0, rest, 0);
                        break;
                    }
                    case 23: {  // GetSelectionOwner
                        std::string rest;
                        put32(rest, owner);
                        out = reply(seq, 0, rest, 0);
                        break;
                    }
                    case 22:  // SetSelectionOwner
                        owner = get32(request, 4);
                        break;
                    case 18:  // ChangeProperty: the change is seen
                        out = property_notify(seq, get32(request, 4), get32(request, 8));
                        break;
                    case 24: {  // ConvertSelection: the owner answers at once
                        // No owner is asked. The notice names the property the client itself
                        // proposed, so that it goes on to read it with GetProperty.
                        out = std::string("\x1f\x00", 2);
                        put16(out, seq);
                        put32(out, 1000);
                        out += request.substr(4, 16);  // requestor, selection, target, property
                        out.resize(32, '\0');
                        break;
                    }
                    case 20: {  // GetProperty
                        ++gets;
                        const std::uint32_t window = get32(request, 4), property = get32(request, 8);
                        std::string rest;
                        // Only the connection's first read gets INCR, with 16 as the announced
                        // size. The notice sent along says that a piece is ready, so the next read
                        // falls to the last branch and its false length.
                        if (lie_ == Lie::increment_length && gets == 1) {
                            put32(rest, atoms["INCR"]);
                            put32(rest, 0);
                            put32(rest, 1);
                            std::string size;
                            put32(size, 16);
                            out = reply(seq, 32, rest, 1, size) + property_notify(seq, window, property);
                        } else if (lie_ == Lie::huge_reply) {
                            put32(rest, atoms["UTF8_STRING"]);
                            put32(rest, 0);
                            put32(rest, 1u << 30);
                            // 1 << 28 words of 4 bytes match the 1 << 30 bytes claimed. Four bytes
                            // follow and the connection stays open, so a client waiting for the
                            // rest sees no end of stream.
                            out = reply(seq, 8, rest, 1u << 28, "abcd");
                        } else {
                            put32(rest, atoms["UTF8_STRING"]);
                            put32(rest, 0);
                            put32(rest, 1000000);  // claimed: a million bytes
                            out = reply(seq, 8, rest, 1, "abcd");  // carried: four
                        }
                        break;
                    }
                    default:
                        break;
                }
                if (!out.empty() && !send_all(fd, out)) return;
            }
        }
    }

    Lie lie_;
    int listener_ = -1;
    int number_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace vrk::test
