#include "modules/mod_grpc/channel.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/log.hpp"
#include "core/url.hpp"

namespace vrk::modules::mod_grpc {

namespace asio = boost::asio;

namespace {

// ---- waiting for a channel state change without blocking a thread --------
//
// gRPC reports channel state changes only through a completion queue. One
// process-wide queue with one thread of its own turns each report into a post
// to the executor of the coroutine that waits for it.

struct StateWatch {
    virtual ~StateWatch() = default;
    virtual void complete(bool changed) = 0;
};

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
        : handler_(std::move(handler)), work_(std::move(work)), channel_(std::move(channel)) {}

    void complete(bool changed) override {
        auto executor = asio::get_associated_executor(handler_, work_);
        asio::post(executor, [handler = std::move(handler_), work = std::move(work_),
                              changed]() mutable { std::move(handler)(changed); });
        delete this;
    }

private:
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
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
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
        state = channel->GetState(/*try_to_connect=*/true);
    }
}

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
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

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
    const url::ParseOutcome parsed = url::parse(target_text);
    if (!parsed.url) return std::nullopt;
    const url::Url& u = *parsed.url;
    if (u.scheme != "http" || !u.username.empty() || !u.password.empty() || u.path != "/" ||
        u.query || u.fragment || u.host.empty()) {
        return std::nullopt;
    }
    return "dns:///" + u.host + ":" + std::to_string(u.port.value_or(80));
}

asio::awaitable<Result<GrpcClient>> create_grpc_client(std::string target_text,
                                                       std::chrono::milliseconds connect_bound) {
    install_protobuf_log_handler();
    const std::optional<std::string> target = grpc_target(target_text);
    if (!target) co_return VRKError::SandboxConnectionError;
    std::shared_ptr<grpc::Channel> channel = new_channel(*target);
    if (!co_await connect(channel, connect_bound)) co_return VRKError::SandboxConnectionError;
    co_return GrpcClient(std::move(channel));
}

void install_protobuf_log_handler() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&protobuf_log); });
}

}  // namespace vrk::modules::mod_grpc
