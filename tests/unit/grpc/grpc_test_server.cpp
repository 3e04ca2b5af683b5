/*
 * Runs an in-process gRPC server that accepts calls to any method and answers them through the
 * test's handler. Each call gets a Reactor that reads the request and reports it to
 * GrpcTestServer::arrived, which records it and then either has it answered or parks it until
 * release(). DroppingForwarder is a TCP relay on its own thread that closes the first connections
 * and passes later ones on to a local port.
 */
#include "grpc/grpc_test_server.hpp"

#include <array>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

namespace vrk::modules::mod_grpc::testing {

// Serves one call and owns itself: OnDone deletes it, and gRPC calls that only after Finish or
// StartWriteAndFinish. A parked reactor therefore stays valid until answer() is called, and must
// not be touched afterwards.
class GrpcTestServer::Reactor final : public grpc::ServerGenericBidiReactor {
public:
    Reactor(GrpcTestServer* server, grpc::GenericCallbackServerContext* context)
        : server_(server), context_(context) {
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        // The call ended or broke before a message came. It is finished here without reaching
        // arrived(), so calls() does not count it.
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
            return;
        }
        server_->arrived(this, context_->method(), context_->peer());
    }

    void answer() {
        const Answer a = server_->handler_(context_->method(), bytes_of(request_));
        // An error status is sent without a payload, and so is OK with no reply, which lets a test
        // produce a successful call that lacks its message.
        if (!a.status.ok() || !a.reply) {
            Finish(a.status);
            return;
        }
        grpc::Slice slice(*a.reply);
        // Kept in a member because the write goes on after this method returns and needs the
        // buffer until it is done.
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void OnDone() override { delete this; }

private:
    GrpcTestServer* server_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
};

class GrpcTestServer::Service final : public grpc::CallbackGenericService {
public:
    explicit Service(GrpcTestServer* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* context) override {
        return new Reactor(server_, context);
    }

private:
    GrpcTestServer* server_;
};

GrpcTestServer::GrpcTestServer(Handler handler)
    : handler_(std::move(handler)), service_(std::make_unique<Service>(this)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, and BuildAndStart stores the chosen number in
    // port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0) throw std::runtime_error("test gRPC server did not start");
}

GrpcTestServer::~GrpcTestServer() {
    // Parked calls have to be answered first, because the server cannot finish shutting down while
    // they are open.
    release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
}

std::string GrpcTestServer::target() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void GrpcTestServer::arrived(Reactor* reactor, const std::string& method,
                             const std::string& peer) {
    {
        // Peer and method are added under one lock, so the same index in both lists means the same
        // call. The lock is released before answer(), which lets the handler use calls() or hold()
        // without a deadlock.
        std::lock_guard lock(mutex_);
        peers_.push_back(peer);
        methods_.push_back(method);
        if (holding_) {
            parked_.push_back(reactor);
            parked_changed_.notify_all();
            return;
        }
    }
    reactor->answer();
}

void GrpcTestServer::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void GrpcTestServer::release() {
    std::vector<Reactor*> parked;
    {
        // Clearing the flag and taking the list in one locked step leaves no call behind: a new
        // arrival is either parked before this and answered below, or sees holding_ false and is
        // answered at once.
        std::lock_guard lock(mutex_);
        holding_ = false;
        parked.swap(parked_);
    }
    for (Reactor* reactor : parked) reactor->answer();
}

bool GrpcTestServer::wait_parked(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so calls that are already parked count. The result
    // is false if the timeout passes first.
    return parked_changed_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
}

std::size_t GrpcTestServer::calls() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

std::vector<std::string> GrpcTestServer::peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
}

std::vector<std::string> GrpcTestServer::methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Makes awaited operations return their error code as a value instead of throwing, so the loops
// below can simply end on it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Shared by the two pumps of a connection, so both sockets stay open until the second pump has
// finished.
struct Pair {
    tcp::socket client;
    tcp::socket service;
};

// Copies one direction until it ends, then ends the other side's sending.
asio::awaitable<void> pump(std::shared_ptr<Pair> pair, tcp::socket Pair::*from, tcp::socket Pair::*to) {
    std::array<char, 16384> piece;
    for (;;) {
        auto [read_error, n] = co_await ((*pair).*from).async_read_some(asio::buffer(piece), tuple_awaitable);
        if (read_error) break;
        auto [write_error, written] = co_await asio::async_write((*pair).*to, asio::buffer(piece, n), tuple_awaitable);
        (void)written;
        if (write_error) break;
    }
    // Closing only the sending side passes the end of the stream on while the opposite direction
    // can still deliver data. An error here just means that the connection is already gone.
    boost::system::error_code ignored;
    ((*pair).*to).shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::socket client, int to_port) {
    auto pair = std::make_shared<Pair>(Pair{std::move(client), tcp::socket(client.get_executor())});
    auto [error] = co_await pair->service.async_connect({asio::ip::address_v4::loopback(),
                                                         static_cast<unsigned short>(to_port)},
                                                        tuple_awaitable);
    if (error) co_return;
    auto executor = pair->client.get_executor();
    asio::co_spawn(executor, pump(pair, &Pair::client, &Pair::service), asio::detached);
    asio::co_spawn(executor, pump(pair, &Pair::service, &Pair::client), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::atomic<int>& accepted, int to_port, int dropped) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (error) co_return;
        // With dropped = 2 the counter reaches 1 and 2 for the connections that are closed, and
        // the third is forwarded.
        if (++accepted <= dropped) continue;  // the socket closes here
        asio::co_spawn(acceptor.get_executor(), forward(std::move(socket), to_port), asio::detached);
    }
}

}  // namespace

DroppingForwarder::DroppingForwarder(int to_port, int dropped)
    : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // The accept loop is queued before the thread starts, since run() returns at once when it has
    // no work.
    asio::co_spawn(io_, accept_loop(acceptor_, accepted_, to_port, dropped), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

DroppingForwarder::~DroppingForwarder() {
    // An accept is normally still pending, so run() would not return by itself and join() would
    // block without this stop.
    io_.stop();
    thread_.join();
}

std::string DroppingForwarder::target() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // An invalid or unreadable buffer gives an empty string, the same result as an empty message.
    // Otherwise the slices are joined in order, as one message may be spread over several.
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
    for (const grpc::Slice& slice : slices) {
        out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return out;
}

}  // namespace vrk::modules::mod_grpc::testing
