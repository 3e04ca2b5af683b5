// An in-process gRPC server on 127.0.0.1 that answers any method with raw
// bytes (or a status) chosen by the test, records who called, and can hold
// calls until the test releases them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "support/ports.hpp"

namespace vrk::modules::mod_grpc::testing {

struct Answer {
    grpc::Status status = grpc::Status::OK;
    std::optional<std::string> reply;  // absent: finish without a message
};

inline Answer reply_bytes(std::string bytes) { return {grpc::Status::OK, std::move(bytes)}; }

class GrpcTestServer {
public:
    using Handler = std::function<Answer(const std::string& method, const std::string& request)>;

    explicit GrpcTestServer(Handler handler);
    ~GrpcTestServer();
    GrpcTestServer(const GrpcTestServer&) = delete;
    GrpcTestServer& operator=(const GrpcTestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string target() const;

    // While holding, calls are parked after their request arrived.
    void hold();
    // Answers every parked call and stops holding.
    void release();
    // Waits until `count` calls are parked; false after `timeout` (a guard).
    bool wait_parked(std::size_t count, std::chrono::seconds timeout);

    std::size_t calls() const;
    std::vector<std::string> peers() const;
    std::vector<std::string> methods() const;

    class Reactor;

private:
    class Service;
    friend class Reactor;
    void arrived(Reactor* reactor, const std::string& method, const std::string& peer);

    Handler handler_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable parked_changed_;
    bool holding_ = false;
    std::vector<Reactor*> parked_;
    std::vector<std::string> peers_;
    std::vector<std::string> methods_;
};

// A loopback listener that closes the first `dropped` connections as soon as
// they arrive (a connection that fails before it is ready) and passes every
// later one on to 127.0.0.1:`to_port`.
class DroppingForwarder {
public:
    DroppingForwarder(int to_port, int dropped);
    ~DroppingForwarder();
    DroppingForwarder(const DroppingForwarder&) = delete;
    DroppingForwarder& operator=(const DroppingForwarder&) = delete;

    // "http://127.0.0.1:<port>"
    std::string target() const;
    // Connections accepted so far, dropped ones included.
    int accepted() const { return accepted_.load(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The bytes of a ByteBuffer.
std::string bytes_of(const grpc::ByteBuffer& buffer);

}  // namespace vrk::modules::mod_grpc::testing
