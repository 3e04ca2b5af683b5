#include "sys/clipboard_wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "sys/bounded_run.hpp"
#include "sys/child_process.hpp"
#include "sys/clipboard_text.hpp"

extern char** environ;

namespace vrk::sys {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The offered types taken as UTF-8 text, the best first (lower case; a type
// offered is compared without regard to case).
constexpr std::array<std::string_view, 3> kTextTypes = {"text/plain;charset=utf-8", "utf8_string", "text/plain"};
constexpr const char* kOwnedType = "text/plain;charset=utf-8";
// The list of offered types is short; more than this is no list.
constexpr std::size_t kMostTypeList = 64 * 1024;

// ---------------------------------------------------------------- the compositor's socket

using core::Fd;

// The compositor's socket that WAYLAND_DISPLAY names: itself when it is a
// path, else that name in XDG_RUNTIME_DIR. Empty when there is none.
fs::path compositor_socket() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') return {};
    if (*display == '/') return display;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return {};
    return fs::path(runtime) / display;
}

// A connection to the compositor at `socket`, only when the account that
// listens there is this process's own or root: a compositor of another
// account is not this user's desktop session. The peer is judged before a
// byte is sent. Never waits (a compositor too busy to take the connection is
// not reached). On failure `why` says why.
Fd connect_to_compositor(const fs::path& socket, std::string& why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    why = "the compositor cannot be reached";
    if (path.empty() || path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0) return {};
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return {};
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        why = "the compositor is served by another account: not used";
        return {};
    }
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
    why.clear();
    return connection;
}

// ---------------------------------------------------------------- the compositor's globals

struct Globals {
    bool seat = false;
    bool data_control = false;
    bool done = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    auto& found = *static_cast<Globals*>(data);
    const std::string_view name(interface);
    if (name == "wl_seat") found.seat = true;
    if (name == "zwlr_data_control_manager_v1" || name == "ext_data_control_manager_v1") found.data_control = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
void on_sync_done(void* data, wl_callback*, uint32_t) { static_cast<Globals*>(data)->done = true; }

constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};
constexpr wl_callback_listener kSyncListener{on_sync_done};

// Dispatches the display's events until `done` or the deadline; false on the
// deadline or a broken connection.
bool dispatch_until(wl_display* display, const bool& done, Clock::time_point deadline) {
    const int fd = wl_display_get_fd(display);
    while (!done) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return false;
            if (done) return true;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, milliseconds_left(deadline));
        if (n <= 0) {
            wl_display_cancel_read(display);
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

constexpr std::string_view kSilent = "the compositor did not answer in time";

// Why the compositor at `socket` is not used (another account's, silent
// until the deadline (kSilent), without a seat or a data-control manager,
// the protocol wl-clipboard reads and sets through); empty when it is.
std::string probe_compositor(const fs::path& socket, Clock::time_point deadline) {
    std::string why;
    Fd connection = connect_to_compositor(socket, why);
    if (connection.get() < 0) return why;
    wl_display* display = wl_display_connect_to_fd(connection.get());
    if (display == nullptr) return "the compositor cannot be reached";
    connection.release();  // the display closes it
    Globals found;
    wl_registry* registry = wl_display_get_registry(display);
    wl_callback* sync = wl_display_sync(display);
    bool answered = false;
    if (registry != nullptr && sync != nullptr) {
        wl_registry_add_listener(registry, &kRegistryListener, &found);
        wl_callback_add_listener(sync, &kSyncListener, &found);
        answered = dispatch_until(display, found.done, deadline);
    }
    if (sync != nullptr) wl_callback_destroy(sync);
    if (registry != nullptr) wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered) return std::string(kSilent);
    if (!found.seat) return "the compositor offers no seat";
    if (!found.data_control) return "the compositor offers no data-control manager";
    return {};
}

// ---------------------------------------------------------------- the programs

// The variables the programs get besides their compositor connection: the
// session's folders, PATH and the locale. Nothing else of this process's (its VRK_* settings among
// them) goes to them, nor to the server wl-copy leaves behind.
constexpr std::array<std::string_view, 7> kSessionVariables = {"XDG_RUNTIME_DIR", "PATH",   "HOME",    "TMPDIR",
                                                               "LANG",            "LC_ALL", "LC_CTYPE"};

std::vector<std::string> session_environment() {
    std::vector<std::string> kept{"WAYLAND_SOCKET=" + std::to_string(kHandedDescriptor)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::find(kSessionVariables.begin(), kSessionVariables.end(), name) != kSessionVariables.end())
            kept.emplace_back(variable);
    }
    return kept;
}

// Why a run of `program` failed, for the one WARN of the call.
std::string why_failed(const BoundedRun& ran, const fs::path& program) {
    const std::string name = program.filename().string();
    switch (ran.end) {
        case RunEnd::not_started: return name + " could not be started";
        case RunEnd::out_of_time: return "the compositor or the clipboard's owner did not answer in time";
        case RunEnd::exited: break;
    }
    if (ran.output_too_long) return "the clipboard's text is larger than vrk-api reads";
    return name + " failed";
}

// The best text type of wl-paste's list (one type a line), as offered.
std::optional<std::string> text_type(std::string_view list) {
    std::optional<std::string> best;
    std::size_t best_rank = kTextTypes.size();
    while (!list.empty()) {
        const std::size_t end = std::min(list.find('\n'), list.size());
        const std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        lower.erase(std::remove(lower.begin(), lower.end(), ' '), lower.end());
        const auto at = std::find(kTextTypes.begin(), kTextTypes.end(), lower);
        const auto rank = static_cast<std::size_t>(at - kTextTypes.begin());
        if (rank < best_rank) {
            best_rank = rank;
            best = std::string(line);
        }
    }
    return best;
}

class WaylandClipboard final : public ClipboardBackend {
public:
    WaylandClipboard(fs::path socket, fs::path paste, fs::path copy, bool confirmed)
        : socket_(std::move(socket)), paste_(std::move(paste)), copy_(std::move(copy)), confirmed_(confirmed) {}

    std::optional<std::string> read_text() override {
        const auto deadline = Clock::now() + kClipboardCallBound;
        std::string why;
        if (!confirm(deadline, why)) return fail(why);
        auto types = run(paste_, {"--list-types"}, std::nullopt, kMostTypeList, deadline, why);
        if (!types) return fail(why);
        if (types->end != RunEnd::exited || types->output_too_long) return fail(why_failed(*types, paste_));
        // wl-paste fails for a clipboard that holds nothing: no text, no failure.
        if (!types->succeeded()) return std::nullopt;
        const auto type = text_type(types->output);
        if (!type) return std::nullopt;
        auto text = run(paste_, {"--no-newline", "--type", *type}, std::nullopt, kClipboardMostText, deadline, why);
        if (!text) return fail(why);
        if (!text->succeeded() || text->output_too_long) {
            wipe_text(text->output);
            return fail(why_failed(*text, paste_));
        }
        return std::move(text->output);
    }

    bool set_text(std::string_view text) override {
        const auto deadline = Clock::now() + kClipboardCallBound;
        // wl-copy reads the text on its standard input (a command line is
        // readable by every account), then leaves a server of its own owning
        // the clipboard and ends.
        std::string why;
        if (!confirm(deadline, why)) {
            fail(why);
            return false;
        }
        const auto ran = run(copy_, {"--type", kOwnedType}, text, 0, deadline, why);
        if (!ran) fail(why);
        else if (!ran->succeeded()) fail(why_failed(*ran, copy_));
        return ran && ran->succeeded();
    }

private:
    // Whether the compositor, silent when start-up asked, has since listed a
    // seat and a data-control manager: asked again until it has answered.
    bool confirm(Clock::time_point deadline, std::string& why) {
        if (confirmed_) return true;
        why = probe_compositor(socket_, deadline);
        confirmed_ = why.empty();
        return confirmed_;
    }

    // Runs `program` on a connection of its own to the compositor (this
    // account's or root's, see connect_to_compositor); absent, with `why`,
    // when there is none.
    std::optional<BoundedRun> run(const fs::path& program, std::vector<std::string> args,
                                  std::optional<std::string_view> input, std::size_t most,
                                  Clock::time_point deadline, std::string& why) const {
        Fd compositor = connect_to_compositor(socket_, why);
        if (compositor.get() < 0) return std::nullopt;
        BoundedRunSpec spec;
        spec.program = program;
        spec.args = std::move(args);
        spec.variables = session_environment();
        spec.handed = compositor.get();
        spec.input = input;
        spec.read_output = most > 0;
        spec.most_output = most;
        spec.deadline = deadline;
        return run_bounded(spec);
    }
    std::optional<std::string> fail(const std::string& why) const {
        if (!why.empty()) log_clipboard_failure("Wayland", socket_.string(), why);
        return std::nullopt;
    }

    const fs::path socket_;
    const fs::path paste_;
    const fs::path copy_;
    std::atomic<bool> confirmed_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> wayland_clipboard_from_environment(std::string* refused,
                                                                    std::chrono::milliseconds probe) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;  // no session named: nothing refused
    const auto refuse = [&](const fs::path& socket, const std::string& why) -> std::shared_ptr<ClipboardBackend> {
        log_clipboard_failure("Wayland", socket.empty() ? std::string(display) : socket.string(), why);
        if (refused != nullptr) *refused = why;
        return nullptr;
    };
    const fs::path socket = compositor_socket();
    if (socket.empty()) return refuse({}, "WAYLAND_DISPLAY names no path and XDG_RUNTIME_DIR is not set");
    const auto paste = find_root_only_program("wl-paste");
    const auto copy = find_root_only_program("wl-copy");
    if (!paste || !copy)
        return refuse(socket, "wl-paste and wl-copy are not found on PATH in a folder only root can change");
    // A compositor silent at start-up holds it no longer than the probe's
    // bound: its session is taken, and asked again at its first use.
    const std::string why = probe_compositor(socket, Clock::now() + probe);
    if (why == kSilent) {
        log_clipboard_failure("Wayland", socket.string(),
                              "the compositor did not answer at start-up: it is asked again when the clipboard is used");
        return std::make_shared<WaylandClipboard>(socket, *paste, *copy, false);
    }
    if (!why.empty()) return refuse(socket, why);
    return std::make_shared<WaylandClipboard>(socket, *paste, *copy, true);
}

}  // namespace vrk::sys
