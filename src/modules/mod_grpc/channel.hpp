// The channel to the card-access service: one new connection per operation.
//
//     auto client = co_await create_grpc_client(target);   // "http://127.0.0.1:50051"
//     if (!client) co_return client.error();                // SandboxConnectionError
//     const google::protobuf::Empty request;
//     auto reply = co_await unary_call<GoReaders>(*client, methods::reader::G_Reader_Service::getReaders.path,
//                                                 request);
//
// (Requests are named locals: g++ 12 may destroy a temporary built inside a
// co_await expression twice.) card_call (card_call.hpp) does both steps.
//
// The client owns its connection; dropping it closes the connection. Clients
// are never shared between operations nor kept.
//
// Connecting does not block the calling thread: the coroutine waits for the
// channel to become ready and resumes on its own executor. A connection that
// fails (refused, unreachable, handshake error) fails at once rather than being
// retried; a bound on the whole connect step is the safety net for a peer that
// never answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"

namespace grpc {
class Channel;
class CompletionQueue;
}  // namespace grpc

namespace vrk::modules::mod_grpc {

// Largest reply message accepted (4 MiB); one byte more fails the call.
inline constexpr int kMaxReplyBytes = 4 * 1024 * 1024;

// Default bound on the connect step.
inline constexpr std::chrono::milliseconds kConnectBound{10000};

// Log target of the channel and the sandbox health check.
inline constexpr std::string_view kGrpcLogTarget = "vrk_api::modules::mod_grpc::grpc_client";
// Log target of protobuf's own messages.
inline constexpr std::string_view kProtobufLogTarget = "vrk_api::modules::mod_grpc::protobuf";

// The gRPC target for a card-access address "http://host:port": "dns:///host:port"
// (IPv6 hosts in brackets). The scheme must be http; user info, a path other
// than "/", a query or a fragment are refused (absent). Without a port, http's
// 80 is meant. The explicit resolver prefix keeps a host name such as "unix"
// from being read as another gRPC scheme.
std::optional<std::string> grpc_target(std::string_view target_text);

class GrpcClient {
public:
    explicit GrpcClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

private:
    std::shared_ptr<grpc::Channel> channel_;
};

// Opens a new connection to the card-access service and waits until it is
// ready. Every failure (a target text that is no valid address included)
// answers SandboxConnectionError; the transport error is discarded.
boost::asio::awaitable<Result<GrpcClient>> create_grpc_client(
    std::string target_text, std::chrono::milliseconds connect_bound = kConnectBound);

// Sends protobuf's own log messages to our logger (kProtobufLogTarget). Called
// by create_grpc_client; start-up may call it earlier. Idempotent.
void install_protobuf_log_handler();

// Makes the gRPC runtime ready for many short connections; called once, early
// at start-up, before the first card-access call. Switches off Abseil's mutex
// deadlock detection (on in the distribution's build), which records every lock
// order gRPC takes and costs a tenth to a quarter of each operation.
// Idempotent.
void prepare_grpc_runtime();

namespace detail {

// The gRPC targets to try for a card-access address, in order, each a literal
// address ("ipv4:127.0.0.1:50051", "ipv6:[::1]:50051") so that gRPC resolves
// nothing per operation: the one that connected last time for this address
// text, else the host's addresses from the system resolver, looked up on the
// blocking pool (never on the caller's thread). Empty when the text is no valid
// address or the host has no address.
boost::asio::awaitable<std::vector<std::string>> address_candidates(std::string target_text);

// The address that connected is kept for the next operations on the same
// address text; a failed connect forgets it, so the next operation resolves
// the host again.
void remember_address(const std::string& target_text, const std::string& literal);
void forget_address(const std::string& target_text);

// A new channel of its own (never shared) to a literal target.
std::shared_ptr<grpc::Channel> new_channel(const std::string& target);

// A completion-queue tag of the process-wide state-watch queue: `complete` runs
// on that queue's own thread.
struct StateWatch {
    virtual ~StateWatch() = default;
    virtual void complete(bool ok) = 0;
};
grpc::CompletionQueue* state_watch_queue();

// Each connection leaves freed memory behind in the allocator (gRPC allocates
// and frees a few hundred kB per connection, from whichever thread runs it).
// When no card operation is running and enough have finished since the last
// time, hands that memory back to the system (malloc_trim, on the blocking
// pool) and answers true. Called by the sandbox watchdog on each tick.
bool return_memory_after_burst();

}  // namespace detail

}  // namespace vrk::modules::mod_grpc
