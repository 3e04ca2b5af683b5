#include "modules/mod_grpc/channel.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <absl/synchronization/mutex.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/loop_lifetime.hpp"
#include "core/url.hpp"
#include "core/descriptors.hpp"
#include "modules/mod_grpc/connect_state.hpp"

namespace vrk::modules::mod_grpc {

namespace asio = boost::asio;

namespace {

// Connection attempts per address of the service (see create_grpc_client).
constexpr int kConnectAttempts = 2;

// ---- waiting for a channel state change without blocking a thread --------
//
// gRPC reports channel state changes only through a completion queue. One
// process-wide queue with one thread of its own turns each report into a call
// of the tag's `complete` on that thread.

using detail::StateWatch;

class StateWatchQueue {
public:
    static StateWatchQueue& instance() {
        // Never destroyed: the thread waits on the queue until the process ends.
        static auto* queue = new StateWatchQueue();
        return *queue;
    }

    grpc::CompletionQueue* queue() { return &queue_; }

private:
    StateWatchQueue() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) static_cast<StateWatch*>(tag)->complete(ok);
    }

    grpc::CompletionQueue queue_;
};

template <class Handler, class Work>
class StateWatchOp final : public StateWatch {
public:
    StateWatchOp(Handler handler, Work work, std::shared_ptr<grpc::Channel> channel)
        : lifetime_(core::LoopLifetime::of(asio::get_associated_executor(handler))),
          handler_(std::move(handler)),
          work_(std::move(work)),
          channel_(std::move(channel)) {}

    void complete(bool changed) override {
        auto executor = asio::get_associated_executor(handler_, work_);
        lifetime_->post_or_abandon(executor, [handler = std::move(handler_), work = std::move(work_),
                                              changed]() mutable { std::move(handler)(changed); });
        delete this;
    }

private:
    std::shared_ptr<core::LoopLifetime> lifetime_;  // the waiting coroutine's event loop
    Handler handler_;
    Work work_;  // keeps the waiting coroutine's event loop alive
    std::shared_ptr<grpc::Channel> channel_;  // alive while gRPC watches it
};

struct StateChangeInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<grpc::Channel> channel,
                    grpc_connectivity_state last,
                    std::chrono::system_clock::time_point deadline) const {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        using Op = StateWatchOp<std::decay_t<Handler>, decltype(work)>;
        auto* op = new Op(std::forward<Handler>(handler), std::move(work), channel);
        channel->NotifyOnStateChange(last, deadline, StateWatchQueue::instance().queue(), op);
    }
};

// True when the state left `last` before the deadline.
asio::awaitable<bool> state_changed(std::shared_ptr<grpc::Channel> channel,
                                    grpc_connectivity_state last,
                                    std::chrono::system_clock::time_point deadline) {
    StateChangeInitiation initiation;
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        initiation, asio::use_awaitable, std::move(channel), last, deadline);
    co_return co_await std::move(wait);
}

// Connects now and waits for READY; a failed attempt fails at once.
asio::awaitable<bool> connect(std::shared_ptr<grpc::Channel> channel,
                              std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::system_clock::now() + bound;
    grpc_connectivity_state state = detail::ask_to_connect(*channel);
    for (;;) {
        switch (state) {
            case GRPC_CHANNEL_READY:
                co_return true;
            case GRPC_CHANNEL_TRANSIENT_FAILURE:
            case GRPC_CHANNEL_SHUTDOWN:
                co_return false;
            default:
                break;
        }
        if (!co_await state_changed(channel, state, deadline)) co_return false;
        state = detail::ask_to_connect(*channel);
    }
}

// ---- the card-access host's addresses ---------------------------------------

struct Endpoint {
    std::string host;  // as the URL parser serialises it: "[::1]" for IPv6
    std::uint16_t port = 80;
};

std::optional<Endpoint> endpoint_of(std::string_view target_text) {
    const url::ParseOutcome parsed = url::parse(target_text);
    if (!parsed.url) return std::nullopt;
    const url::Url& u = *parsed.url;
    if (u.scheme != "http" || !u.username.empty() || !u.password.empty() || u.path != "/" ||
        u.query || u.fragment || u.host.empty()) {
        return std::nullopt;
    }
    return Endpoint{u.host, u.port.value_or(80)};
}

// The literal target of a host that is an IP address already, without asking
// any resolver.
std::optional<std::string> literal_target(const Endpoint& e) {
    const std::string port = std::to_string(e.port);
    if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') {
        return "ipv6:" + e.host + ":" + port;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, e.host.c_str(), &v4) == 1) return "ipv4:" + e.host + ":" + port;
    return std::nullopt;
}

// The system resolver's addresses for the host, in its order, duplicates
// dropped. Blocks: runs on the blocking pool.
std::vector<std::string> resolve(const Endpoint& e) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(e.port);
    if (::getaddrinfo(e.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
    std::vector<std::string> targets;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        std::string target;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
            target = std::string("ipv4:") + text + ":" + port;
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
            // A link-local address would need its interface: not for a local service.
            if (in6->sin6_scope_id != 0) continue;
            target = std::string("ipv6:[") + text + "]:" + port;
        } else {
            continue;
        }
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
            targets.push_back(std::move(target));
        }
    }
    ::freeaddrinfo(found);
    return targets;
}

// Address text -> the literal target that connected last.
class AddressCache {
public:
    std::optional<std::string> find(const std::string& target_text) {
        std::lock_guard lock(mutex_);
        const auto it = known_.find(target_text);
        if (it == known_.end()) return std::nullopt;
        return it->second;
    }
    void remember(const std::string& target_text, const std::string& literal) {
        std::lock_guard lock(mutex_);
        known_.insert_or_assign(target_text, literal);
    }
    void forget(const std::string& target_text) {
        std::lock_guard lock(mutex_);
        known_.erase(target_text);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> known_;
};

AddressCache& address_cache() {
    static auto* cache = new AddressCache();  // never destroyed: used until the end
    return *cache;
}

// gRPC starts its event-engine threads with the first live channel, and its
// callback threads with the first channel that makes a call; it stops each set
// with the last such channel. One idle channel, never destroyed, keeps both
// for the process's life, so a call's own channel neither starts nor stops
// them. It makes one call, cancelled before it starts: that call sends
// nothing, opens no connection and ends at once (CANCELLED) whether the
// service runs or not, but from then on the channel holds the callback
// threads.
bool keep_grpc_threads(const std::string& target, const grpc::ChannelArguments& args) {
    struct Call {
        grpc::ClientContext context;
        grpc::ByteBuffer request;
        grpc::ByteBuffer response;
    };
    static const auto* idle = new std::shared_ptr<grpc::Channel>(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
    auto* call = new Call;
    grpc::Slice empty;
    call->request = grpc::ByteBuffer(&empty, 1);
    call->context.TryCancel();
    grpc::GenericStub stub(*idle);
    stub.UnaryCall(&call->context, "/vrk.keep/Idle", grpc::StubOptions(), &call->request,
                   &call->response, [call](const grpc::Status&) { delete call; });
    return true;
}

}  // namespace

namespace detail {

std::shared_ptr<grpc::Channel> new_channel(const std::string& target) {
    grpc::ChannelArguments args;
    // A subchannel pool of its own: a really new connection, shared with nobody.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The service is on this machine: never through a proxy of the environment.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetMaxReceiveMessageSize(kMaxReplyBytes);
    args.SetMaxSendMessageSize(-1);
    // Identity only: requests go uncompressed and no compressed reply is accepted.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                1u << GRPC_COMPRESS_NONE);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
    // A card operation is sent once, never repeated by the library.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    static const bool kept = keep_grpc_threads(target, args);
    (void)kept;
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

grpc::CompletionQueue* state_watch_queue() { return StateWatchQueue::instance().queue(); }

asio::awaitable<std::vector<std::string>> address_candidates(std::string target_text) {
    if (std::optional<std::string> known = address_cache().find(target_text)) {
        co_return std::vector<std::string>{std::move(*known)};
    }
    const std::optional<Endpoint> endpoint = endpoint_of(target_text);
    if (!endpoint) co_return std::vector<std::string>{};
    if (std::optional<std::string> literal = literal_target(*endpoint)) {
        co_return std::vector<std::string>{std::move(*literal)};
    }
    auto lookup = [e = *endpoint] { return resolve(e); };
    co_return co_await core::on_blocking_pool(std::move(lookup));
}

void remember_address(const std::string& target_text, const std::string& literal) {
    address_cache().remember(target_text, literal);
}

void forget_address(const std::string& target_text) { address_cache().forget(target_text); }

}  // namespace detail

namespace {

log::Level protobuf_level(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return log::Level::Info;
        case google::protobuf::LOGLEVEL_WARNING:
            return log::Level::Warn;
        default:
            return log::Level::Error;
    }
}

void protobuf_log(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                  const std::string& message) {
    log::event(kProtobufLogTarget, protobuf_level(level), message);
}

}  // namespace

std::optional<std::string> grpc_target(std::string_view target_text) {
    const std::optional<Endpoint> e = endpoint_of(target_text);
    if (!e) return std::nullopt;
    return "dns:///" + e->host + ":" + std::to_string(e->port);
}

asio::awaitable<Result<GrpcClient>> create_grpc_client(std::string target_text,
                                                       std::chrono::milliseconds connect_bound) {
    install_protobuf_log_handler();
    const std::vector<std::string> candidates = co_await detail::address_candidates(target_text);
    for (const std::string& literal : candidates) {
        // A connect that fails before the bound is tried once more on a new
        // connection, within what is left of the bound: gRPC 1.51 can report a
        // connection to a listening service as failed at once (it reads
        // connect()'s errno only after other calls that may change it).
        const auto started = std::chrono::steady_clock::now();
        std::chrono::milliseconds bound = connect_bound;
        for (int attempt = 1;; ++attempt) {
            // gRPC aborts the process when it cannot get a descriptor: check first.
            if (!core::descriptors_available()) {
                log::event(kGrpcLogTarget, log::Level::Warn, "no card-access channel: too few free descriptors");
                co_return VRKError::SandboxConnectionError;
            }
            std::shared_ptr<grpc::Channel> channel = detail::new_channel(literal);
            if (co_await connect(channel, bound)) {
                detail::remember_address(target_text, literal);
                co_return GrpcClient(std::move(channel));
            }
            bound = connect_bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
            if (attempt == kConnectAttempts || bound <= std::chrono::milliseconds::zero()) break;
        }
    }
    detail::forget_address(target_text);
    co_return VRKError::SandboxConnectionError;
}

void prepare_grpc_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
        install_protobuf_log_handler();
    });
}

void install_protobuf_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&protobuf_log); });
}

}  // namespace vrk::modules::mod_grpc
