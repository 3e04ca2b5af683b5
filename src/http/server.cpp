/*
 * Runs a listening server on one accept thread and a fixed set of worker threads, each with its
 * own event loop and application. Listening sockets come from `bind` or `adopt`, one of which must
 * succeed before `run`; `run` then builds the workers, waits for their applications, and accepts
 * on the calling thread until stopped. Accepted sockets move to the workers in turn. Shutdown
 * stops all the loops, joins the threads, and destroys each loop's pending work before the
 * application it refers to.
 */
#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/memory_trim.hpp"
#include "http/host_check.hpp"
#include "http/peer_connections.hpp"
#include "http/session.hpp"
#include "core/descriptors.hpp"

// The server: the accept thread binds and listens, and hands each connection
// in turn to a worker, whose event loop serves it (session.cpp).
namespace vrk::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::error_text;
using detail::kTarget;
using detail::tuple_awaitable;

namespace {

// "host:port" split; the host without brackets. Nothing when the text is not that.
struct HostPort {
    std::string host;
    unsigned short port = 0;
};

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080, while "::1:8080" is
// refused because its host still holds a colon. An empty host, as in ":80", is refused as well.
// Port 0 passes and leaves the choice to the system.
std::optional<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal needs brackets
    }
    // At most five digits keep the number well inside `unsigned`, so the range check below sees
    // the true value.
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x", which `from_chars` would otherwise read
    // as 80.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

}  // namespace

// ---------------------------------------------------------------------------

struct Server::Impl {
    // One worker thread: its event loop, its application, its thread.
    struct Worker {
        std::unique_ptr<asio::io_context> context;
        // Keeps the loop's `run` from returning while the worker has no connection.
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        // Built and run on the worker's own thread, but destroyed by the thread in `Server::run`,
        // after the join.
        std::unique_ptr<Application> app;
        std::thread thread;
    };

    // Must stay declared ahead of `descriptors` and `peers`, whose initializers read it.
    ServerOptions options;
    asio::io_context accept_context{1};
    std::vector<tcp::acceptor> acceptors;
    unsigned short port = 0;
    bool bound = false;
    bool address_in_use = false;  // the last bind failed on an address in use
    std::optional<HostCheck> hosts;  // made by `bind`, once the port is known

    std::mutex mutex;  // guards the fields below and the workers' contexts against `stop`
    // Remembers a stop that came before `run`, which then builds no workers.
    bool stopping = false;
    bool run_called = false;
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t next_worker = 0;  // accept thread only
    // Accept thread only: the free descriptors, and whether accepting waits for them.
    core::DescriptorBudget descriptors{options.descriptor_reserve};
    bool short_of_descriptors = false;
    // Every worker's connections, counted per peer.
    PeerConnections peers{options.connections_per_peer};

    // Worker start-up: applications built so far and the first failure.
    std::condition_variable started_cv;
    // Counts workers whose factory call has ended, failed ones included.
    std::size_t started = 0;
    std::exception_ptr factory_error;

    explicit Impl(ServerOptions o) : options(std::move(o)) {
        if (options.workers == 0) options.workers = 1;
    }

    void stop();
    void worker_main(Worker& worker);
    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
    void hand_over(tcp::socket socket, const tcp::endpoint& local);
};

// --------------------------------- server ----------------------------------

void Server::Impl::stop() {
    // The lock keeps a context from being taken away by the end of `run` while it is stopped here.
    // A stopped context stays stopped until restarted, so a loop that has not begun yet returns at
    // once when it does.
    std::lock_guard lock(mutex);
    stopping = true;
    accept_context.stop();
    for (auto& worker : workers)
        if (worker->context) worker->context->stop();
}

void Server::Impl::worker_main(Worker& worker) {
    bool ok = false;
    try {
        worker.app = options.factory ? options.factory() : nullptr;
        if (!worker.app) throw std::runtime_error("the application factory built no application");
        ok = true;
    } catch (...) {
        std::lock_guard lock(mutex);
        // Only the first failure is kept; `run` rethrows it once the threads are gone.
        if (!factory_error) factory_error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        // Failures count too, or `run` would wait for this worker forever.
        ++started;
    }
    started_cv.notify_all();
    if (!ok) return;
    for (;;) {
        try {
            worker.context->run();
            // With the work guard in place, a normal return means that the loop was stopped.
            return;
        } catch (const std::exception& e) {
            // An exception that leaves a handler does not stop the context, so going round calls
            // `run` again and the other connections carry on.
            log::event(kTarget, log::Level::Error, "worker event loop failed; continuing",
                       {{"error", log::quoted(e.what())}});
        }
    }
}

// Runs on the accept thread. Workers are taken in rotation: with three, connections go to 0, 1, 2,
// then 0 again, whatever load each carries.
void Server::Impl::hand_over(tcp::socket socket, const tcp::endpoint& local) {
    Worker& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    // Move the connection onto the worker's own event loop.
    error_code ec;
    // A socket is tied to the context it was made on. Releasing the descriptor lets a new socket
    // object on the worker's context take it over.
    const auto fd = socket.release(ec);
    if (ec) return;
    tcp::socket moved(worker.context->get_executor());
    moved.assign(local.protocol(), fd, ec);
    // After the release no object owns the descriptor, so a failed assignment has to close it by
    // hand.
    if (ec) {
        ::close(fd);
        return;
    }
    Application& app = *worker.app;
    // Posting makes the coroutine start on the worker's thread, where its application lives. The
    // references captured stay good because `run` destroys the context, with all that is queued in
    // it, before the application.
    asio::post(*worker.context, [this, &worker, &app, moved = std::move(moved)]() mutable {
        asio::co_spawn(*worker.context, detail::connection(std::move(moved), app, options, *hosts, peers),
                       [](std::exception_ptr error) {
                           // Runs after each finished connection, before the error is looked at,
                           // so failed connections are covered too.
                           detail::connection_memory().trim_if_quiet();
                           if (!error) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               log::event(kTarget, log::Level::Error, "connection failed",
                                          {{"error", log::quoted(e.what())}});
                           } catch (...) {
                               log::event(kTarget, log::Level::Error, "connection failed");
                           }
                       });
    });
}

// One such coroutine runs per listening socket, all on the accept thread, which is why they share
// the descriptor budget, the shortage flag and the rotation without a lock. The acceptor is held
// by reference, so the vector it lies in must not change while the loops run.
asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
    error_code local_ec;
    const tcp::endpoint local = acceptor.local_endpoint(local_ec);
    for (;;) {
        // A reserve of 0 turns this check off.
        if (options.descriptor_reserve > 0 && !descriptors.room_for_one()) {
            // Too few free: connections wait in the backlog until some return.
            if (!short_of_descriptors) {
                // The flag limits the log to one line when a shortage begins and one when it ends,
                // rather than one for every 100 ms pause.
                short_of_descriptors = true;
                log::event(kTarget, log::Level::Warn, "not accepting connections: too few free descriptors",
                           {{"reserve", std::to_string(options.descriptor_reserve)}});
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple_awaitable);
            // The acceptor may have been closed during the pause.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        if (short_of_descriptors) {
            short_of_descriptors = false;
            log::event(kTarget, log::Level::Info, "accepting connections again: descriptors are free");
        }
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            log::event(kTarget, log::Level::Warn, "accepting a connection failed",
                       {{"error", log::quoted(error_text(ec))}});
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                // Out of resources: give open connections a moment to end.
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
                // The waiting connection remains in the backlog, so without this pause the next
                // accept could fail at once and the loop would spin.
                co_await pause.async_wait(tuple_awaitable);
            }
            // Other failures concern one connection, so the next is accepted without delay.
            continue;
        }
        descriptors.accepted();
        hand_over(std::move(socket), local);
    }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// `run` has normally joined the threads by now. This covers a `run` that left early by an
// exception, since destroying a joinable `std::thread` ends the process.
Server::~Server() {
    impl_->stop();
    for (auto& worker : impl_->workers)
        if (worker->thread.joinable()) worker->thread.join();
}

// Returns an error text, or nothing on success. Sockets are gathered in a local vector and stored
// only at the end, so an early return closes those already bound.
std::optional<std::string> Server::bind() {
    Impl& m = *impl_;
    if (m.bound) return "the server is already bound";
    const std::string& text = m.options.listen_address;
    if (m.options.tls && !m.options.tls->ready()) return "the TLS key and certificate are not loaded";
    const auto host_port = split_host_port(text);
    if (!host_port) return "invalid listen address \"" + text + "\": expected host:port";

    error_code ec;
    tcp::resolver resolver(m.accept_context);
    const auto results = resolver.resolve(host_port->host, std::to_string(host_port->port),
                                          tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty())
        return "cannot resolve the listen address \"" + text + "\": " + (ec ? error_text(ec) : "no address");

    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        // A resolver can list an address more than once; binding it a second time would fail as
        // already in use.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
    }

    // Every address of the name is bound. One that is in use fails the bind;
    // one that this host cannot have (no IPv6, say) is skipped while another binds.
    std::vector<tcp::acceptor> acceptors;
    unsigned short port = host_port->port;
    std::string last_error;
    for (auto endpoint : endpoints) {
        // With port 0 the first address that binds gets a port from the system, and the later ones
        // are bound to that same port, so the server has a single port number.
        if (port != 0) endpoint.port(port);
        tcp::acceptor acceptor(m.accept_context);
        // Reads `ec` and `endpoint` by reference, so it must be called before `ec` is used again.
        const auto fail = [&](const char* step) {
            last_error = "cannot " + std::string(step) + " " + text + " (" + endpoint.address().to_string() +
                         "): " + error_text(ec);
        };
        acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            fail("open a socket for");
            continue;
        }
        // Lets a restarted server bind while old connections on the port still linger in
        // TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        // Without this, an IPv6 wildcard socket could also claim the IPv4 side of the port and
        // collide with the separate IPv4 socket.
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        acceptor.bind(endpoint, ec);
        if (ec) {
            fail("bind");
            m.address_in_use = ec == asio::error::address_in_use;
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) return last_error;
            continue;
        }
        acceptor.listen(m.options.backlog, ec);
        if (ec) {
            fail("listen on");
            m.address_in_use = ec == asio::error::address_in_use;
            if (ec == asio::error::address_in_use) return last_error;
            continue;
        }
        // Asked only once; from then on `port` is not 0.
        if (port == 0) port = acceptor.local_endpoint(ec).port();
        acceptors.push_back(std::move(acceptor));
    }
    if (acceptors.empty()) return last_error;
    m.acceptors = std::move(acceptors);
    m.port = port;
    std::vector<std::string> names = m.options.host_names;
    // The host from the listen address counts as one of the server's names, next to those
    // configured.
    names.push_back(host_port->host);
    m.hosts.emplace(std::move(names), port);
    m.bound = true;
    return std::nullopt;
}

// Takes ownership of every descriptor passed in, also on failure: each is either closed here or
// given to an acceptor that closes it. The loop therefore goes on after the first error, which is
// the one reported.
std::optional<std::string> Server::adopt(const std::vector<int>& listening_fds) {
    Impl& m = *impl_;
    std::vector<tcp::acceptor> acceptors;
    std::optional<std::string> failed;
    unsigned short port = 0;
    for (const int fd : listening_fds) {
        const std::string which = "the socket handed over (descriptor " + std::to_string(fd) + ")";
        int type = 0;
        int listening = 0;
        socklen_t size = sizeof type;
        sockaddr_storage address{};
        socklen_t address_size = sizeof address;
        if (failed) {
            ::close(fd);
        } else if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
                   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
                   (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            failed = which + " is no TCP socket";
            ::close(fd);
        } else if (size = sizeof listening;
                   ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
            failed = which + " is not listening";
            ::close(fd);
        } else {
            tcp::acceptor acceptor(m.accept_context);
            error_code ec;
            acceptor.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
            if (ec) {
                failed = "cannot take " + which + ": " + error_text(ec);
                ::close(fd);
                continue;
            }
            const unsigned short own = acceptor.local_endpoint(ec).port();
            // All sockets must share one port: 8080 and 8080 pass, 8080 and 8081 fail. This socket
            // already belongs to its acceptor, so it needs no closing by hand.
            if (ec || (port != 0 && own != port)) failed = which + " listens on another port";
            port = own;
            acceptors.push_back(std::move(acceptor));
        }
    }
    if (failed) return failed;
    // Checked only after the loop, so that the descriptors are closed in this case as well.
    if (m.bound) return "the server is already bound";
    if (acceptors.empty()) return "no socket was handed over";
    if (m.options.tls && !m.options.tls->ready()) return "the TLS key and certificate are not loaded";
    m.acceptors = std::move(acceptors);
    m.port = port;
    std::vector<std::string> names = m.options.host_names;
    // The listen address gives just a host name here; the port comes from the sockets. An address
    // that does not parse adds no name.
    if (const auto host_port = split_host_port(m.options.listen_address)) names.push_back(host_port->host);
    m.hosts.emplace(std::move(names), port);
    m.bound = true;
    return std::nullopt;
}

unsigned short Server::port() const { return impl_->port; }

bool Server::address_in_use() const { return impl_->address_in_use; }

void Server::stop() { impl_->stop(); }

// Blocks the calling thread, which becomes the accept thread, until the server stops. Throws if
// nothing is bound or on a second call, and rethrows a factory's failure after cleaning up.
void Server::run() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        if (!m.bound) throw std::logic_error("Server::run needs a successful bind");
        if (m.run_called) throw std::logic_error("Server::run runs once");
        m.run_called = true;
        // After an early `stop` there are no workers: the wait below is met at 0 of 0, and the
        // stopped accept context returns immediately.
        if (!m.stopping) {
            for (std::size_t i = 0; i < m.options.workers; ++i) {
                auto worker = std::make_unique<Impl::Worker>();
                worker->context = std::make_unique<asio::io_context>(1);
                worker->work.emplace(worker->context->get_executor());
                m.workers.push_back(std::move(worker));
            }
        }
    }
    for (auto& worker : m.workers) worker->thread = std::thread([&m, w = worker.get()] { m.worker_main(*w); });

    std::exception_ptr factory_error;
    {
        std::unique_lock lock(m.mutex);
        // No connection is accepted before every application exists, so `hand_over` can use
        // `worker.app` without a check.
        m.started_cv.wait(lock, [&] { return m.started == m.workers.size(); });
        factory_error = m.factory_error;
    }

    if (factory_error) {
        // Workers whose application was built are in their loops, or about to enter them, and must
        // be stopped for the join below to end.
        m.stop();
    } else {
        std::optional<asio::signal_set> signals;
        if (m.options.stop_on_signals) {
            // While this set exists, SIGINT and SIGTERM no longer end the process. The handler
            // runs inside `accept_context.run()`, on this thread.
            signals.emplace(m.accept_context, SIGINT, SIGTERM);
            signals->async_wait([&m](const error_code& ec, int signal_number) {
                if (ec) return;
                log::event(kTarget, log::Level::Info, "stopping on signal",
                           {{"signal", std::to_string(signal_number)}});
                m.stop();
            });
        }
        for (auto& acceptor : m.acceptors)
            asio::co_spawn(m.accept_context, m.accept_loop(acceptor), asio::detached);
        m.accept_context.run();
        if (signals) {
            error_code ignored;
            signals->cancel(ignored);
            signals.reset();  // gives the signals their default handling back
        }
        m.stop();  // also when the accept loops ended by themselves
    }

    // Closing before the joins stops new clients from queueing while the workers finish.
    for (auto& acceptor : m.acceptors) {
        error_code ignored;
        acceptor.close(ignored);
    }
    for (auto& worker : m.workers)
        if (worker->thread.joinable()) worker->thread.join();

    // Drop the open connections (their coroutines) before the applications they use.
    for (auto& worker : m.workers) {
        std::unique_ptr<asio::io_context> context;
        {
            std::lock_guard lock(m.mutex);
            worker->work.reset();
            // Moved out under the lock, so a concurrent `stop` finds either a live context or
            // none. The destruction itself happens outside the lock, since it runs the destructors
            // of every suspended connection.
            context = std::move(worker->context);
        }
        context.reset();
        worker->app.reset();
    }
    // Thrown last, when all threads are joined and the workers' contexts and applications are
    // gone.
    if (factory_error) std::rethrow_exception(factory_error);
}

}  // namespace vrk::http
