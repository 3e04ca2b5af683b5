#include "sys/clipboard_wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "sys/child_process.hpp"

extern char** environ;

namespace vrk::sys {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The offered types taken as UTF-8 text, the best first (lower case; a type
// offered is compared without regard to case).
constexpr std::array<std::string_view, 3> kTextTypes = {"text/plain;charset=utf-8", "utf8_string", "text/plain"};
constexpr const char* kOwnedType = "text/plain;charset=utf-8";
// The list of offered types is short; more than this is no list.
constexpr std::size_t kMostTypeList = 64 * 1024;

int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// ---------------------------------------------------------------- the compositor's socket

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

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
// listens there is this process's own: a compositor of another account is
// not this user's desktop session. Never waits (a compositor too busy to take
// the connection is not reached).
Fd connect_to_compositor(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.empty() || path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.fd < 0) return {};
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != ::geteuid())
        return {};
    const int flags = ::fcntl(connection.fd, F_GETFL);
    if (flags < 0 || ::fcntl(connection.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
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

// Whether the compositor at `socket` is this account's and answers, within
// the bound, with a seat and a data-control manager (the protocol
// wl-clipboard reads and sets through).
bool offers_data_control(const fs::path& socket) {
    const auto deadline = Clock::now() + kWaylandCallBound;
    Fd connection = connect_to_compositor(socket);
    if (connection.fd < 0) return false;
    wl_display* display = wl_display_connect_to_fd(connection.fd);
    if (display == nullptr) return false;
    connection.fd = -1;  // the display closes it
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
    return answered && found.seat && found.data_control;
}

// ---------------------------------------------------------------- bounded runs

// Appends to `to` without leaving a copy behind: when it must grow, the old
// buffer is wiped before it is released.
void append_wiped(std::string& to, const char* data, std::size_t n) {
    if (to.size() + n > to.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(to.capacity() * 2, to.size() + n));
        bigger.append(to);
        to.swap(bigger);
        OPENSSL_cleanse(bigger.data(), bigger.size());
    }
    to.append(data, n);
}

void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}


struct Pipe {
    Fd read, write;
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        read.fd = ends[0];
        write.fd = ends[1];
        return true;
    }
};

struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnParts() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// What a bounded run gave: the wait status and the output (when read).
struct Ran {
    int status = 0;
    std::string output;
    bool output_too_long = false;
};

// The variables the programs get besides their compositor connection: the
// session's folders, PATH and the locale. Nothing else of this process's (its VRK_* settings among
// them) goes to them, nor to the server wl-copy leaves behind.
constexpr std::array<std::string_view, 7> kSessionVariables = {"XDG_RUNTIME_DIR", "PATH",   "HOME",    "TMPDIR",
                                                               "LANG",            "LC_ALL", "LC_CTYPE"};
// The descriptor a program finds its compositor connection on (WAYLAND_SOCKET).
constexpr int kCompositorDescriptor = 3;

std::vector<std::string> session_environment() {
    std::vector<std::string> kept{"WAYLAND_SOCKET=" + std::to_string(kCompositorDescriptor)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::find(kSessionVariables.begin(), kSessionVariables.end(), name) != kSessionVariables.end())
            kept.emplace_back(variable);
    }
    return kept;
}

// Starts `program` in a session of its own: standard input the pipe `input`
// (or /dev/null), standard output the pipe `output` (or /dev/null), standard
// error /dev/null, the connection `compositor` as descriptor 3, no other, default signal mask and dispositions,
// the session's variables only.
std::optional<pid_t> spawn_in_session(const fs::path& program, const std::vector<std::string>& args, int compositor,
                                      int input, int output) {
    SpawnParts parts;
    if (posix_spawn_file_actions_init(&parts.actions) != 0) return std::nullopt;
    parts.actions_ready = true;
    if (posix_spawnattr_init(&parts.attributes) != 0) return std::nullopt;
    parts.attributes_ready = true;
    auto& actions = parts.actions;
    const bool files_ok =
        (input >= 0 ? posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO)
                    : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) == 0 &&
        (output >= 0 ? posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO)
                     : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, compositor, kCompositorDescriptor) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, kCompositorDescriptor + 1) == 0;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
    const bool attributes_ok =
        posix_spawnattr_setsigmask(&parts.attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&parts.attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSID) == 0;
    if (!files_ok || !attributes_ok) return std::nullopt;
    std::string path = program.string();
    std::vector<std::string> owned = args;
    std::vector<char*> argv{path.data()};
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = session_environment();
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, &parts.attributes, argv.data(), envp.data()) != 0)
        return std::nullopt;
    return pid;
}

// Writes `input` to `fd` as far as it takes it now; SIGPIPE from a closed
// pipe is taken on this thread and dropped, never delivered.
bool write_some(int fd, std::string_view& input) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t n = ::write(fd, input.data(), input.size());
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
    return n >= 0 || error == EAGAIN || error == EINTR;
}

// Runs `program` with `args` on a connection of its own to the compositor at
// `socket` (this account's, see connect_to_compositor), giving it `input` (or nothing) and reading its
// output (at most `most` bytes) when `read_output`, until it has ended or the
// deadline has passed. Past the deadline its whole session is killed and it
// is collected: the answer is then absent, as when it cannot be started.
std::optional<Ran> run_bounded(const fs::path& program, const std::vector<std::string>& args, const fs::path& socket,
                               std::optional<std::string_view> input, bool read_output, std::size_t most,
                               Clock::time_point deadline) {
    Fd compositor = connect_to_compositor(socket);
    if (compositor.fd < 0) return std::nullopt;
    Pipe in, out;
    if ((input && !in.open()) || (read_output && !out.open())) return std::nullopt;
    const auto pid = spawn_in_session(program, args, compositor.fd, in.write.fd >= 0 ? in.read.fd : -1,
                                      out.read.fd >= 0 ? out.write.fd : -1);
    compositor.close();
    in.read.close();
    out.write.close();
    if (!pid) return std::nullopt;

    Ran ran;
    std::string_view left = input.value_or(std::string_view{});
    if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
    if (left.empty()) in.write.close();
    bool in_time = true;
    char block[4096];
    while (in_time && (in.write.fd >= 0 || out.read.fd >= 0)) {
        pollfd watched[2];
        nfds_t count = 0;
        if (in.write.fd >= 0) watched[count++] = {in.write.fd, POLLOUT, 0};
        if (out.read.fd >= 0) watched[count++] = {out.read.fd, POLLIN, 0};
        const int n = ::poll(watched, count, milliseconds_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            in_time = false;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) continue;
            if (watched[i].fd == in.write.fd) {
                if (!write_some(in.write.fd, left) || left.empty()) in.write.close();
                continue;
            }
            const ssize_t got = ::read(out.read.fd, block, sizeof block);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                out.read.close();
            } else if (ran.output.size() + static_cast<std::size_t>(got) > most) {
                ran.output_too_long = true;
                out.read.close();
            } else {
                append_wiped(ran.output, block, static_cast<std::size_t>(got));
            }
        }
    }
    OPENSSL_cleanse(block, sizeof block);
    in.write.close();
    out.read.close();

    // Its end, looked for until the deadline; the pid stays ours until it is
    // collected, so the session is never another's.
    for (;;) {
        const pid_t done = ::waitpid(*pid, &ran.status, WNOHANG);
        if (done == *pid) break;
        if (done < 0 && errno != EINTR) {
            wipe(ran.output);
            return std::nullopt;
        }
        if (!in_time || Clock::now() >= deadline) {
            ::kill(-*pid, SIGKILL);
            ::kill(*pid, SIGKILL);
            while (::waitpid(*pid, &ran.status, 0) < 0 && errno == EINTR) {
            }
            wipe(ran.output);
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return ran;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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
    WaylandClipboard(fs::path socket, fs::path paste, fs::path copy)
        : socket_(std::move(socket)), paste_(std::move(paste)), copy_(std::move(copy)) {}

    std::optional<std::string> read_text() override {
        const auto deadline = Clock::now() + kWaylandCallBound;
        const auto types = run_bounded(paste_, {"--list-types"}, socket_, std::nullopt, true, kMostTypeList, deadline);
        // wl-paste fails for a clipboard that holds nothing.
        if (!types || !succeeded(types->status) || types->output_too_long) return std::nullopt;
        const auto type = text_type(types->output);
        if (!type) return std::nullopt;
        auto text = run_bounded(paste_, {"--no-newline", "--type", *type}, socket_, std::nullopt, true, kWaylandMostText,
                                deadline);
        if (!text) return std::nullopt;
        if (!succeeded(text->status) || text->output_too_long) {
            wipe(text->output);
            return std::nullopt;
        }
        return std::move(text->output);
    }

    bool set_text(std::string_view text) override {
        const auto deadline = Clock::now() + kWaylandCallBound;
        // wl-copy reads the text on its standard input (a command line is
        // readable by every account), then leaves a server of its own owning
        // the clipboard and ends.
        const auto ran = run_bounded(copy_, {"--type", kOwnedType}, socket_, text, false, 0, deadline);
        return ran && succeeded(ran->status);
    }

private:
    const fs::path socket_;
    const fs::path paste_;
    const fs::path copy_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> wayland_clipboard_from_environment() {
    const fs::path socket = compositor_socket();
    if (socket.empty()) return nullptr;
    auto paste = find_in_path("wl-paste");
    auto copy = find_in_path("wl-copy");
    if (!paste || !copy) return nullptr;
    std::error_code ec;
    const fs::path paste_path = fs::absolute(*paste, ec);
    const fs::path copy_path = ec ? fs::path() : fs::absolute(*copy, ec);
    if (ec || !offers_data_control(socket)) return nullptr;
    return std::make_shared<WaylandClipboard>(socket, paste_path, copy_path);
}

}  // namespace vrk::sys
