#include "sys/clipboard_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "core/log.hpp"
#include "sys/clipboard_text.hpp"
#include "sys/sys_error.hpp"
#include "sys/x11_relay.hpp"

namespace vrk::sys {

namespace {

using Clock = std::chrono::steady_clock;
using log::Level;

// What the X thread may still need after the caller gave up on a job.
constexpr std::chrono::milliseconds kHandOverSlack{150};
// Jobs waiting behind one the thread cannot finish (a display that takes a
// connection and never answers it): beyond these a call fails at once.
constexpr std::size_t kMaxWaitingJobs = 4;
// The largest text this backend serves as the owner.
constexpr std::size_t kMaxServedText = 64u << 10;
// Its largest request, in 32-bit words: the property change that serves it.
constexpr std::size_t kLargestRequest = (24 + kMaxServedText + 3) / 4;

// The largest unit of the server's stream the connection carries: a
// property read of the whole bound, its header and room to spare.
constexpr std::size_t kMostUnit = kClipboardMostText + (64u << 10);

enum class Outcome { done, no_text, unreachable, foreign, no_answer, too_large, unreadable, busy };

struct Job {
    enum class Kind { read, set };
    explicit Job(Kind k) : kind(k) {}
    ~Job() { wipe_text(text); }
    const Kind kind;
    Clock::time_point deadline{};
    std::mutex mutex;  // guards the fields below
    std::condition_variable done;
    std::string text;  // set: what to serve (taken by the thread); read: the text read
    bool finished = false;
    bool abandoned = false;
    Outcome outcome = Outcome::no_answer;
};

struct Freed {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freed>;

// The bytes a reply carries beyond its 32-byte header, as its length field
// says: libxcb read (and allocated) exactly these.
std::size_t carried(const xcb_get_property_reply_t& reply) { return 4u * std::size_t{reply.length}; }

// A property reply, wiped (all it carries) before it is freed.
struct WipedProperty {
    void operator()(xcb_get_property_reply_t* reply) const {
        if (const std::size_t size = carried(*reply); size > 0) OPENSSL_cleanse(xcb_get_property_value(reply), size);
        std::free(reply);
    }
};
using Property = std::unique_ptr<xcb_get_property_reply_t, WipedProperty>;

// The size of a property's value as the server states it (value_len items
// of `format` bits); nothing when the reply does not carry that many bytes
// or names no format X has.
std::optional<std::size_t> value_size(const xcb_get_property_reply_t& reply) {
    if (reply.format != 0 && reply.format != 8 && reply.format != 16 && reply.format != 32) return std::nullopt;
    const std::uint64_t size = std::uint64_t{reply.value_len} * (reply.format / 8u);
    if (size > carried(reply)) return std::nullopt;
    return static_cast<std::size_t>(size);
}

std::uint8_t kind_of(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

// Whether the connection set-up's answer (libxcb holds 8 bytes and 4 per word
// of its length) holds every screen up to `screen` whole, as the server's
// lengths within it say; libxcb's iterators walk them unchecked.
bool setup_holds_screen(const xcb_setup_t& setup, int screen) {
    const std::size_t size = 8 + 4u * std::size_t{setup.length};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&setup);
    std::size_t at = sizeof(xcb_setup_t);
    const auto skip = [&](std::uint64_t n) {
        if (n > size - std::min(at, size)) return false;
        at += static_cast<std::size_t>(n);
        return true;
    };
    if (size < at || !skip((std::uint64_t{setup.vendor_len} + 3) & ~std::uint64_t{3}) ||
        !skip(std::uint64_t{setup.pixmap_formats_len} * sizeof(xcb_format_t)))
        return false;
    if (screen >= setup.roots_len) return false;
    for (int s = 0; s <= screen; ++s) {
        if (size - at < sizeof(xcb_screen_t)) return false;
        xcb_screen_t fixed;
        std::memcpy(&fixed, bytes + at, sizeof fixed);
        at += sizeof fixed;
        for (unsigned d = 0; d < fixed.allowed_depths_len; ++d) {
            if (size - at < sizeof(xcb_depth_t)) return false;
            xcb_depth_t depth;
            std::memcpy(&depth, bytes + at, sizeof depth);
            at += sizeof depth;
            if (!skip(std::uint64_t{depth.visuals_len} * sizeof(xcb_visualtype_t))) return false;
        }
    }
    return true;
}

Outcome outcome_of(XOpen open) {
    switch (open) {
        case XOpen::connected:
            return Outcome::done;
        case XOpen::foreign:
            return Outcome::foreign;
        case XOpen::no_answer:
            return Outcome::no_answer;
        case XOpen::unreachable:
            break;
    }
    return Outcome::unreachable;
}

// The connection to the display and everything done on it; used by the X
// thread alone.
class Session {
public:
    explicit Session(XConnector connect) : connect_(std::move(connect)) {}
    ~Session() { disconnect(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool connected() const { return conn_ != nullptr; }
    int fd() const { return conn_ ? xcb_get_file_descriptor(conn_) : -1; }

    // The events that came; a connection that broke is dropped.
    void dispatch() {
        if (!conn_) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            const Owned<xcb_generic_event_t> held(event);
            handle(*event);
        }
        xcb_flush(conn_);
        if (xcb_connection_has_error(conn_)) disconnect();
    }

    // `input` is the text of a set job; the answer the text read.
    Outcome run(Job::Kind kind, std::string& input, std::string& read, Clock::time_point deadline) {
        cut_off_ = false;
        const Outcome outcome = exchange(kind, input, read, deadline);
        return outcome != Outcome::done && cut_off_ ? Outcome::unreadable : outcome;
    }

private:
    Outcome exchange(Job::Kind kind, std::string& input, std::string& read, Clock::time_point deadline) {
        if (!conn_) {
            const Outcome connected = connect(deadline);
            if (connected != Outcome::done) return connected;
        }
        const Outcome outcome = kind == Job::Kind::read ? read_selection(read, deadline) : own_selection(input, deadline);
        if (conn_ && xcb_connection_has_error(conn_)) disconnect();
        return outcome;
    }

    struct Atoms {
        xcb_atom_t clipboard = XCB_NONE, utf8 = XCB_NONE, targets = XCB_NONE, timestamp = XCB_NONE, incr = XCB_NONE,
                   selection = XCB_NONE, stamp = XCB_NONE;
    };

    Outcome connect(Clock::time_point deadline) {
        XServerSocket server = connect_(deadline);
        if (server.outcome != XOpen::connected) {
            if (server.fd >= 0) ::close(server.fd);
            return outcome_of(server.outcome);
        }
        auto relay = std::make_unique<XRelay>(server.fd, kMostUnit, deadline);
        const int client = relay->take_client();
        if (client < 0) return Outcome::unreachable;
        xcb_auth_info_t auth{};
        if (server.auth) {
            auth.name = server.auth->name.data();
            auth.namelen = static_cast<int>(server.auth->name.size());
            auth.data = server.auth->data.data();
            auth.datalen = static_cast<int>(server.auth->data.size());
        }
        xcb_connection_t* c = xcb_connect_to_fd(client, server.auth ? &auth : nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return relay->timed_out() ? Outcome::no_answer : Outcome::unreachable;
        }
        conn_ = c;
        relay_ = std::move(relay);
        const xcb_setup_t* setup = xcb_get_setup(c);
        // libxcb turns to the BIG-REQUESTS extension for a request beyond the
        // server's largest and can wait on its own lock doing so: a server
        // that takes less than this backend's largest request is not used.
        if (setup == nullptr || setup->maximum_request_length < kLargestRequest ||
            !setup_holds_screen(*setup, server.screen)) {
            disconnect();
            return Outcome::unreachable;
        }
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < server.screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
        if (roots.rem <= 0) {
            disconnect();
            return Outcome::unreachable;
        }
        window_ = xcb_generate_id(c);
        const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, roots.data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
        const std::pair<const char*, xcb_atom_t*> names[] = {
            {"CLIPBOARD", &atoms_.clipboard}, {"UTF8_STRING", &atoms_.utf8}, {"TARGETS", &atoms_.targets},
            {"TIMESTAMP", &atoms_.timestamp}, {"INCR", &atoms_.incr},       {"VRK_SELECTION", &atoms_.selection},
            {"VRK_TIMESTAMP", &atoms_.stamp}};
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i].first)), names[i].first);
        bool ok = true;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (!ok) {
                xcb_discard_reply(c, cookies[i].sequence);
                continue;
            }
            const auto atom = reply<xcb_intern_atom_reply_t>(cookies[i].sequence, deadline);
            if (atom) *names[i].second = atom->atom;
            else ok = false;
        }
        if (!ok) disconnect();
        return ok ? Outcome::done : Outcome::no_answer;
    }

    void disconnect() {
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
        if (relay_ && relay_->cut_off()) cut_off_ = true;
        relay_.reset();  // ends with libxcb's end of the pair
        window_ = XCB_NONE;
        owned_ = false;
        wipe_text(served_);
    }

    // Readable before the deadline (or broken, which the next call finds).
    bool wait_readable(Clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;
        }
    }

    // The reply to request `sequence`; null for an error, a broken connection
    // or the deadline.
    template <class Reply>
    Owned<Reply> reply(unsigned int sequence, Clock::time_point deadline) {
        xcb_flush(conn_);
        for (;;) {
            void* answer = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(conn_, sequence, &answer, &error) != 0) {
                std::free(error);
                return Owned<Reply>(static_cast<Reply*>(answer));
            }
            if (xcb_connection_has_error(conn_) || !wait_readable(deadline)) {
                xcb_discard_reply(conn_, sequence);
                return nullptr;
            }
        }
    }

    // The first event `match` takes, the others handled meanwhile; null at the
    // deadline or on a broken connection.
    template <class Match>
    Owned<xcb_generic_event_t> wait_event(Match match, Clock::time_point deadline) {
        for (;;) {
            xcb_flush(conn_);
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                Owned<xcb_generic_event_t> held(event);
                if (match(*event)) return held;
                handle(*event);
            }
            xcb_flush(conn_);
            if (xcb_connection_has_error(conn_) || !wait_readable(deadline)) return nullptr;
        }
    }

    Owned<xcb_generic_event_t> wait_property(xcb_atom_t atom, Clock::time_point deadline) {
        return wait_event(
            [&](const xcb_generic_event_t& e) {
                if (kind_of(e) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return p.window == window_ && p.atom == atom && p.state == XCB_PROPERTY_NEW_VALUE;
            },
            deadline);
    }

    Property take_property(Clock::time_point deadline) {
        const auto cookie = xcb_get_property(conn_, 1, window_, atoms_.selection, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                             static_cast<std::uint32_t>(kClipboardMostText / 4 + 1));
        auto answer = reply<xcb_get_property_reply_t>(cookie.sequence, deadline);
        return Property(answer.release());
    }

    // An exchange that was left half done (an owner that stopped answering,
    // a transfer too large): the connection goes with it, so nothing that
    // answers late is taken for the next exchange. This backend owns nothing
    // then (it does not ask itself).
    Outcome abandon(Outcome outcome) {
        disconnect();
        return outcome;
    }

    Outcome read_selection(std::string& text, Clock::time_point deadline) {
        const auto owner =
            reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(conn_, atoms_.clipboard).sequence, deadline);
        if (!owner) return abandon(Outcome::no_answer);
        if (owner->owner == XCB_NONE) return Outcome::no_text;
        if (owner->owner == window_) {
            append_wiped(text, served_.data(), served_.size());
            return Outcome::done;
        }
        xcb_delete_property(conn_, window_, atoms_.selection);
        xcb_convert_selection(conn_, window_, atoms_.clipboard, atoms_.utf8, atoms_.selection, XCB_CURRENT_TIME);
        const auto notify = wait_event(
            [&](const xcb_generic_event_t& e) {
                if (kind_of(e) != XCB_SELECTION_NOTIFY) return false;
                const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
                return n.requestor == window_ && n.selection == atoms_.clipboard;
            },
            deadline);
        if (!notify) return abandon(Outcome::no_answer);
        if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notify).property == XCB_NONE)
            return Outcome::no_text;  // no UTF-8 text on offer
        const Property first = take_property(deadline);
        if (!first) return abandon(Outcome::no_answer);
        const auto size = value_size(*first);
        if (!size) return abandon(Outcome::unreadable);
        if (first->type == atoms_.incr) {
            // The value is the owner's lower bound on the text's size.
            if (first->format == 32 && *size >= 4) {
                std::uint32_t announced = 0;
                std::memcpy(&announced, xcb_get_property_value(first.get()), sizeof announced);
                if (announced > kClipboardMostText) return drain_increments(deadline);
            }
            return read_increments(text, deadline);
        }
        if (first->type != atoms_.utf8 || first->format != 8) return Outcome::no_text;
        if (first->bytes_after > 0 || *size > kClipboardMostText) return Outcome::too_large;
        append_wiped(text, static_cast<const char*>(xcb_get_property_value(first.get())), *size);
        return Outcome::done;
    }

    // The incremental transfer: deleting the INCR property asked for the first
    // piece; each piece is taken (and so deleted) until an empty one ends it.
    Outcome read_increments(std::string& text, Clock::time_point deadline) {
        for (;;) {
            if (!wait_property(atoms_.selection, deadline)) return abandon(Outcome::no_answer);
            const Property piece = take_property(deadline);
            if (!piece) return abandon(Outcome::no_answer);
            const auto size = value_size(*piece);
            if (!size) return abandon(Outcome::unreadable);
            if (piece->type != atoms_.utf8 || piece->format != 8) return abandon(Outcome::no_text);
            if (*size == 0) return Outcome::done;
            if (piece->bytes_after > 0 || *size > kClipboardMostText - text.size()) {
                wipe_text(text);
                // Taken whole, a piece is deleted with it; this one was not.
                if (piece->bytes_after > 0) xcb_delete_property(conn_, window_, atoms_.selection);
                return drain_increments(deadline);
            }
            append_wiped(text, static_cast<const char*>(xcb_get_property_value(piece.get())), *size);
        }
    }

    // The rest of an incremental transfer too large to take: each piece is
    // deleted unread, as taking it would, until the empty one ends the
    // transfer. The owner so finishes it as with any requestor and keeps its
    // text (one whose requestor's window vanishes mid-transfer may end on
    // the error it meets, and its text with it). Abandoned at the deadline.
    Outcome drain_increments(Clock::time_point deadline) {
        for (;;) {
            if (!wait_property(atoms_.selection, deadline)) return abandon(Outcome::too_large);
            // Asked for none of its value, the reply tells its length alone;
            // an empty piece, the last, is deleted by the asking.
            const auto cookie = xcb_get_property(conn_, 1, window_, atoms_.selection, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
            const auto piece = reply<xcb_get_property_reply_t>(cookie.sequence, deadline);
            if (!piece || piece->type == XCB_NONE) return abandon(Outcome::too_large);
            if (piece->bytes_after == 0) return Outcome::too_large;
            xcb_delete_property(conn_, window_, atoms_.selection);
        }
    }

    // Takes CLIPBOARD with a server time (from a property change of our own
    // window, as selection owners should) and serves `input` from then on.
    Outcome own_selection(std::string& input, Clock::time_point deadline) {
        xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
        const auto stamp = wait_property(atoms_.stamp, deadline);
        if (!stamp) return Outcome::no_answer;
        const xcb_timestamp_t time = reinterpret_cast<const xcb_property_notify_event_t&>(*stamp).time;
        xcb_set_selection_owner(conn_, window_, atoms_.clipboard, time);
        const auto owner =
            reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(conn_, atoms_.clipboard).sequence, deadline);
        if (!owner || owner->owner != window_) return Outcome::no_answer;
        served_.swap(input);  // the old text goes with the job, which wipes it
        owned_ = true;
        owned_since_ = time;
        return Outcome::done;
    }

    void handle(const xcb_generic_event_t& event) {
        switch (kind_of(event)) {
            case XCB_SELECTION_REQUEST:
                serve(reinterpret_cast<const xcb_selection_request_event_t&>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
                if (clear.owner == window_ && clear.selection == atoms_.clipboard) {
                    owned_ = false;
                    wipe_text(served_);
                }
                break;
            }
            default:
                break;  // errors of requests sent for others (a requestor gone) and the rest
        }
    }

    // Answers another program's request for the clipboard this backend owns.
    void serve(const xcb_selection_request_event_t& request) {
        xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
        const bool ours = owned_ && request.owner == window_ && request.selection == atoms_.clipboard &&
                          (request.time == XCB_CURRENT_TIME || request.time >= owned_since_);
        if (!ours) {
            property = XCB_NONE;
        } else if (request.target == atoms_.targets) {
            const xcb_atom_t offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8};
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(std::size(offered)), offered);
        } else if (request.target == atoms_.timestamp) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                &owned_since_);
        } else if (request.target == atoms_.utf8) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.utf8, 8,
                                static_cast<std::uint32_t>(served_.size()), served_.data());
        } else {
            property = XCB_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_);
    }

    XConnector connect_;
    std::unique_ptr<XRelay> relay_;
    bool cut_off_ = false;  // the last exchange met a unit beyond the bound
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    Atoms atoms_;
    bool owned_ = false;
    xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
    std::string served_;
};

// What the callers and the X thread share; the thread holds it as long as it runs.
struct Shared {
    Shared(std::string d, XConnector c)
        : display(std::move(d)), connect(std::move(c)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Shared() {
        if (wake >= 0) ::close(wake);
    }
    const std::string display;
    const XConnector connect;
    const int wake;
    std::mutex mutex;  // guards the fields below
    std::condition_variable ended_signal;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stop = false;
    bool ended = false;
};

void poke(const Shared& shared) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(shared.wake, &one, sizeof one);
}

void run_job(Session& session, Job& job) {
    std::string input;
    {
        std::lock_guard lock(job.mutex);
        if (job.abandoned) return;
        input.swap(job.text);
    }
    std::string read;
    const Outcome outcome =
        Clock::now() < job.deadline ? session.run(job.kind, input, read, job.deadline) : Outcome::no_answer;
    wipe_text(input);
    std::lock_guard lock(job.mutex);
    job.finished = true;
    job.outcome = outcome;
    if (job.abandoned) wipe_text(read);
    else job.text.swap(read);
    job.done.notify_all();
}

// The X thread: runs the jobs one after the other and, between them, answers
// the display's events (requests for the clipboard it owns).
void serve_display(const std::shared_ptr<Shared>& shared) {
    {
        Session session(shared->connect);
        for (;;) {
            session.dispatch();
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->stop) break;
                if (!shared->jobs.empty()) {
                    job = std::move(shared->jobs.front());
                    shared->jobs.pop_front();
                }
            }
            if (job) {
                run_job(session, *job);
                continue;
            }
            pollfd waits[2] = {{shared->wake, POLLIN, 0}, {session.fd(), POLLIN, 0}};
            if (::poll(waits, session.connected() ? 2 : 1, -1) > 0 && (waits[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(shared->wake, &count, sizeof count);
            }
        }
    }
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->ended_signal.notify_all();
}

class X11Clipboard final : public ClipboardBackend {
public:
    X11Clipboard(std::string display, XConnector connect)
        : shared_(std::make_shared<Shared>(std::move(display), std::move(connect))) {
        thread_ = std::thread([shared = shared_] { serve_display(shared); });
    }

    // A thread caught in a display that never answers is left to end by itself.
    ~X11Clipboard() override {
        std::unique_lock lock(shared_->mutex);
        shared_->stop = true;
        poke(*shared_);
        const bool ended = shared_->ended_signal.wait_for(lock, std::chrono::seconds(1), [&] { return shared_->ended; });
        lock.unlock();
        if (ended) thread_.join();
        else thread_.detach();
    }
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::optional<std::string> read_text() override {
        const auto job = std::make_shared<Job>(Job::Kind::read);
        const Outcome outcome = call(job);
        if (outcome != Outcome::done) {
            report(outcome);
            return std::nullopt;
        }
        std::lock_guard lock(job->mutex);
        std::string text;
        text.swap(job->text);
        return text;
    }

    bool set_text(std::string_view text) override {
        if (text.size() > kMaxServedText) return false;
        const auto job = std::make_shared<Job>(Job::Kind::set);
        job->text.assign(text);
        const Outcome outcome = call(job);
        if (outcome != Outcome::done) report(outcome);
        return outcome == Outcome::done;
    }

private:
    Outcome call(const std::shared_ptr<Job>& job) {
        job->deadline = Clock::now() + kClipboardCallBound;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->jobs.size() >= kMaxWaitingJobs) return Outcome::busy;
            shared_->jobs.push_back(job);
        }
        poke(*shared_);
        std::unique_lock lock(job->mutex);
        if (!job->done.wait_until(lock, job->deadline + kHandOverSlack, [&] { return job->finished; })) {
            job->abandoned = true;
            return Outcome::busy;
        }
        return job->outcome;
    }

    void report(Outcome outcome) const {
        const auto warn = [&](std::string_view why) { log_clipboard_failure("X11", shared_->display, why); };
        switch (outcome) {
            case Outcome::unreachable:
                warn("the clipboard's X display cannot be reached");
                break;
            case Outcome::foreign:
                warn("the clipboard's X display is served by another account: not used");
                break;
            case Outcome::no_answer:
            case Outcome::busy:
                warn("the clipboard's X display or owner did not answer in time");
                break;
            case Outcome::too_large:
                warn("the clipboard's text is larger than vrk-api reads");
                break;
            case Outcome::unreadable:
                warn("the clipboard's X display sent a reply its own lengths do not fit: the connection is closed");
                break;
            case Outcome::no_text:
                log::event(kSystemTarget, Level::Debug, "the clipboard holds no UTF-8 text");
                break;
            case Outcome::done:
                break;
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> x11_clipboard(std::string display) {
    XConnector connect = [display](Clock::time_point deadline) { return open_x_display(display, deadline); };
    return std::make_shared<X11Clipboard>(std::move(display), std::move(connect));
}

std::shared_ptr<ClipboardBackend> x11_clipboard_on(std::string display, XConnector connect) {
    return std::make_shared<X11Clipboard>(std::move(display), std::move(connect));
}

}  // namespace vrk::sys
