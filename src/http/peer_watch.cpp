/*
 * Runs a request's handler as a separate task while watching the client's socket, and cancels that
 * task once the kernel reports the connection closed. The watch waits for readability, checks the
 * TCP state, then repeats the check by timer until the peer is gone or stop() is called. Each
 * pending wait holds a shared reference that keeps the watch alive.
 */
#include "http/peer_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/span_executor.hpp"

namespace vrk::http::detail {

namespace {

// Whether the peer has closed its side of the connection (FIN: CLOSE_WAIT) or
// reset it. Readable bytes alone prove nothing (pipelined requests, a TLS
// close_notify that comes before the FIN), so the kernel's TCP state decides.
bool peer_closed(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query counts as still open, so the handler keeps running.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
}

}  // namespace

void PeerWatch::start() {
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        // A completion already queued when stop() cancels still arrives without an error, hence
        // the flag.
        if (self->stopped || ec) return;
        self->check();
    });
}

void PeerWatch::poll() {
    timer.expires_after(kPollInterval);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
        if (self->stopped || ec) return;
        self->check();
    });
}

void PeerWatch::check() {
    if (peer_closed(socket.native_handle())) {
        // Set before emit(), which runs the slot's cancellation handler inside the call.
        peer_gone = true;
        signal.emit(asio::cancellation_type::terminal);
        return;
    }
    poll();
}

void PeerWatch::stop() {
    stopped = true;
    error_code ignored;
    socket.cancel(ignored);
    timer.cancel();
}

asio::awaitable<Response> run_handler(Application& app, Request request, RouteMatch matched, PeerWatch& watch) {
    const log::SpanExecutor<asio::any_io_executor> executor(co_await asio::this_coro::executor,
                                                            log::new_span_context());
    auto completion = asio::bind_cancellation_slot(watch.signal.slot(), asio::use_awaitable);
    auto task = asio::co_spawn(executor, app.handle(std::move(request), matched), std::move(completion));
    // With use_awaitable the task starts only at the co_await below, so the watch is armed first.
    watch.start();
    co_return co_await std::move(task);
}

}  // namespace vrk::http::detail
