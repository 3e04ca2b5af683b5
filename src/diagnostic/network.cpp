/*
 * Checks name resolution and port availability on this host and puts one result per configured
 * item into the shared result map. For host names, resolve_hosts hands each name to the blocking
 * pool, where diag_resolve_host builds a c-ares channel of its own and runs lookup for IPv4 and
 * then, if that gives nothing, for IPv6. lookup drives the channel with poll until the query's
 * callback has run. For ports, resolve_reg_ports calls port_free directly on the calling thread.
 * Both checks key their entries by position in the configuration.
 */
#include "diagnostic/network.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include "core/source_location.hpp"

#include <fmt/format.h>

#include "commons/defaults/defaults.hpp"
#include "core/blocking_pool.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"

namespace vrk::diagnostic {

namespace {

constexpr std::string_view kTarget = "vrk_diagnostics::diagnostic::network";

// The location is a default argument so that it is evaluated at each call; taking it in the body
// would name this helper for every log line.
void log_line(log::Level level, std::string_view message,
              vrk::SourceLocation where = vrk::SourceLocation::current()) {
    log::event_at(where, kTarget, level, message);
}

// Lets the early returns below free the channel without code of their own.
struct ChannelDeleter {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

// A resolver with the check's fixed settings, or nothing when it cannot be built.
Channel make_channel() {
    // A static local is initialised once even when several pool threads arrive together, and later
    // calls see the same status.
    static const int library = ares_library_init(ARES_LIB_INIT_ALL);
    if (library != ARES_SUCCESS) return nullptr;
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH;
    options.timeout = 5000;  // milliseconds, with ARES_OPT_TIMEOUTMS
    options.tries = 2;
    options.ndomains = 0;
    options.domains = nullptr;
    // A writable array because the option field is a plain char pointer. It has to live only until
    // ares_init_options returns, as c-ares keeps its own copy.
    char lookups[] = "fb";  // the hosts file, then the name servers
    options.lookups = lookups;
    // c-ares reads only the option fields whose bit is set here, so a new setting above needs its
    // bit as well.
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
    ares_channel raw = nullptr;
    if (ares_init_options(&raw, &options, mask) != ARES_SUCCESS) return nullptr;
    // Owned from here on, so a refused server list below still destroys the channel.
    Channel channel(raw);
    if (ares_set_servers_ports_csv(raw, defaults::diagnostic_dns_servers().c_str()) != ARES_SUCCESS) return nullptr;
    return channel;
}

// The first address of one family, in its usual text form.
std::optional<std::string> lookup(ares_channel channel, const std::string& host, int family) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> address;
    } outcome;
    // The callback may run before this call returns, for instance when the hosts file has the
    // name; the loop below is then skipped. Since it writes to a local, this function must not
    // return while the query is pending.
    ares_gethostbyname(
        channel, host.c_str(), family,
        [](void* arg, int status, int, hostent* entry) {
            auto* out = static_cast<Outcome*>(arg);
            // Set before the failure check, because the loop waits for this flag and a failed
            // query has to end it too.
            out->done = true;
            if (status != ARES_SUCCESS || entry == nullptr || entry->h_addr_list == nullptr ||
                entry->h_addr_list[0] == nullptr)
                return;
            std::array<char, INET6_ADDRSTRLEN> text{};
            if (inet_ntop(entry->h_addrtype, entry->h_addr_list[0], text.data(), text.size()) != nullptr)
                out->address = text.data();
        },
        &outcome);
    while (!outcome.done) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
        // Asked anew on each round, since c-ares may open or close sockets while it processes
        // answers and retries.
        const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
        std::array<pollfd, ARES_GETSOCK_MAXNUM> polled{};
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events != 0) polled[count++] = pollfd{sockets[static_cast<std::size_t>(i)], events, 0};
        }
        timeval wait{};
        // Caps one wait at a second; ares_timeout gives the shorter of this and the time to the
        // next retry. With 0.25 s left, poll waits 250 ms.
        timeval limit{1, 0};
        const timeval* next = ares_timeout(channel, &limit, &wait);
        const int ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
        const int ready = ::poll(polled.data(), count, ms);
        if (ready < 0 && errno != EINTR) {
            // Cancelling runs the callback with an error status, so nothing refers to the local
            // outcome after the break.
            ares_cancel(channel);  // completes the query
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Errors and hang-ups count as readable, so that c-ares reads the socket and notices
            // the failure.
            const bool readable = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (polled[i].revents & POLLOUT) != 0;
            ares_process_fd(channel, readable ? polled[i].fd : ARES_SOCKET_BAD,
                            writable ? polled[i].fd : ARES_SOCKET_BAD);
        }
        // Without this call a silent server would never use up its tries and the loop would not
        // end.
        if (ready == 0) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    }
    return outcome.address;
}

// Whether a listening socket on 127.0.0.1 and the port can be opened; the
// socket is closed at once.
bool port_free(std::uint16_t port) {
    // Failure to create the socket counts as not free, like a failed bind or listen below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

}  // namespace

bool diag_resolve_host(const std::string& host) {
    log::Span span(kTarget, "diag_resolve_host", log::Level::Info, {{"host", log::quoted(host)}});
    const Channel channel = make_channel();
    if (!channel) return false;
    if (const auto v4 = lookup(channel.get(), host, AF_INET)) {
        log_line(log::Level::Info, fmt::format("{} has IPv4 address {}", host, *v4));
        return true;
    }
    if (const auto v6 = lookup(channel.get(), host, AF_INET6)) {
        log_line(log::Level::Info, fmt::format("{} has IPv6 address {}", host, *v6));
        return true;
    }
    return false;
}

boost::asio::awaitable<void> resolve_hosts(const YamlConfig& config, CheckMap& results, CheckMap&) {
    log::Span span(kTarget, "resolve_hosts");
    for (std::size_t i = 0; i < config.dns.size(); ++i) {
        const std::string host = config.dns[i];
        log_line(log::Level::Info, "Testing DNS: " + host);
        auto held = lock(results);
        // The job holds its own copy of the name, as it runs on another thread.
        auto job = [host] { return diag_resolve_host(host); };
        const bool reachable = co_await core::on_blocking_pool(std::move(job));
        if (reachable) {
            log_line(log::Level::Info, fmt::format("DNS: {} is reachable", host));
        } else {
            log_line(log::Level::Warn,
                     fmt::format("DNS: {} is NOT reachable: neither the hosts file nor the name servers asked ({}) "
                                 "give an address for it; make it resolve (the API's name to this machine, e.g. a "
                                 "hosts file line \"127.0.0.1 {}\"), or list the names to check under dns in "
                                 "diag-config.yaml",
                                 host, defaults::diagnostic_dns_servers(), host));
        }
        // The index keeps a host listed twice as two entries: the first host gets DNS-CHECK-0, the
        // second DNS-CHECK-1.
        results.entries.insert_or_assign(
            fmt::format("DNS-CHECK-{}", i),
            CheckResult{host, reachable ? "DNS is reachable" : "DNS is NOT reachable", reachable});
    }
}

void resolve_reg_ports(const YamlConfig& config, CheckMap& results, CheckMap&) {
    log::Span span(kTarget, "resolve_reg_ports");
    for (std::size_t i = 0; i < config.reg_ports.size(); ++i) {
        const auto port = config.reg_ports[i];
        log_line(log::Level::Info, fmt::format("Testing Reserved REG ports: {}", port));
        auto held = lock(results);
        std::string message;
        if (port_free(port)) {
            log_line(log::Level::Info, fmt::format("REG port: {} is AVAILABLE", port));
            message = fmt::format("Reserved REG port [{}] is AVAILABLE", port);
        } else {
            log_line(log::Level::Warn, fmt::format("REG port: {} is in USE", port));
            message = fmt::format("Reserved REG port [{}] is in USE", port);
        }
        // The message alone tells the two cases apart; the last value is true for a port in use as
        // well.
        results.entries.insert_or_assign(fmt::format("REG-PORT-CHECK-{}", i),
                                         CheckResult{std::to_string(port), std::move(message), true});
    }
}

}  // namespace vrk::diagnostic
