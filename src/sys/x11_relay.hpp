// What an X server sends, passed on to libxcb one whole unit at a time, and
// cut off at a unit larger than the clipboard ever needs.
//
// libxcb reads any reply or event its header announces (a length of 32-bit
// words, up to 16 GiB) into memory of its own before its caller sees it.
// The relay holds the judged socket to the server and gives libxcb one end of
// a socket pair instead; its thread frames the server's stream as X does
// (the connection set-up's answer: 8 bytes and 4 per word of its length; then
// 32-byte errors, events and replies, a reply or a generic event followed by
// 4 bytes per word of its length) and ends the connection, both ends, when a
// unit announces more than `most_unit` bytes, before libxcb has read its
// header; also when the set-up's answer does not hold what libxcb reads of it
// without a check (the fixed fields of a success, the reason of a failure as
// long as its own byte says). What libxcb sends goes to the server unchanged.
//
// A server that has not answered the connection set-up by `setup_deadline`
// is cut off too, so libxcb never waits on it longer.
//
//     XRelay relay(server_fd, kMostUnit, deadline);
//     xcb_connection_t* c = xcb_connect_to_fd(relay.take_client(), &auth);
//     ...
//     xcb_disconnect(c);  // the relay ends with libxcb's end; its destructor joins it
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace vrk::sys {

class XRelay {
public:
    // Takes `server_fd` (closed when the relay ends).
    XRelay(int server_fd, std::size_t most_unit, std::chrono::steady_clock::time_point setup_deadline);
    ~XRelay();
    XRelay(const XRelay&) = delete;
    XRelay& operator=(const XRelay&) = delete;

    // libxcb's end of the pair; -1 when the pair could not be made. The
    // caller owns it from then on.
    int take_client();
    // Whether the server announced a unit beyond the bound.
    bool cut_off() const { return cut_.load(); }
    // Whether the server did not answer the set-up in time.
    bool timed_out() const { return timed_out_.load(); }

private:
    void run();

    int server_ = -1;
    int ours_ = -1;    // the relay's end of the pair
    int client_ = -1;  // libxcb's end, until taken
    int wake_ = -1;
    std::size_t most_unit_;
    std::chrono::steady_clock::time_point setup_deadline_;
    std::atomic<bool> cut_{false};
    std::atomic<bool> timed_out_{false};
    std::thread thread_;
};

}  // namespace vrk::sys
