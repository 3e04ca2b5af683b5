#include "modules/mod_grpc/card_call.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "core/blocking_pool.hpp"
#include "core/loop_lifetime.hpp"
#include "core/memory_trim.hpp"
#include "modules/mod_grpc/connect_state.hpp"

namespace vrk::modules::mod_grpc {

namespace asio = boost::asio;

std::optional<VRKError> GoErrorRule::judge(bool verdict, bool has_error,
                                           std::optional<std::int32_t> code) const {
    if (verdict) return std::nullopt;
    if (has_error && kind != Kind::Ignore) {
        if (!code) return VRKError::ReaderError;
        if (kind == Kind::Map) return map_go_error_code(*code);
        const auto* end = listed.begin() + listed_count;
        if (std::find(listed.begin(), end, *code) != end) return map_go_error_code(*code);
        return VRKError::ReaderError;
    }
    if (has_verdict) return VRKError::ReaderError;
    return std::nullopt;
}

namespace {

// ---- operations in flight, for returning memory after a burst --------------

// Connection attempts per address of the service (see raw_card_call).
constexpr int kConnectAttempts = 2;

// Fewer operations than this since the last trim are not worth one.
constexpr std::uint64_t kTrimAfterOperations = 32;

core::BurstTrim& card_memory() {
    static core::BurstTrim trim(kTrimAfterOperations);
    return trim;
}

// ---- connect and call as one asynchronous operation ------------------------
//
// The connection is watched on the state-watch queue's thread, and the call is
// started right there once the channel is ready; the call's completion posts
// the outcome to the awaiting coroutine's executor. One hand-over to the
// coroutine per operation, whatever the number of state changes.
//
// A terminal cancellation through the handler's cancellation slot (the HTTP
// client has gone) cancels the call (ClientContext::TryCancel: it then ends
// CANCELLED), or, while connecting, ends the operation at once unconnected.
// The operation is shared by the handler side and each pending gRPC callback
// (a state watch, the call), so a cancellation racing with the completion
// finds it alive; the outcome is handed over once.

template <class Handler, class Work>
class CardOp final : public detail::StateWatch,
                     public std::enable_shared_from_this<CardOp<Handler, Work>> {
public:
    CardOp(Handler handler, Work work, std::shared_ptr<grpc::Channel> channel, std::string method,
           std::string request, CallOptions options, std::chrono::milliseconds connect_bound)
        : lifetime_(core::LoopLifetime::of(asio::get_associated_executor(handler))),
          handler_(std::move(handler)),
          work_(std::move(work)),
          channel_(std::move(channel)),
          method_(std::move(method)),
          options_(options),
          connect_deadline_(std::chrono::system_clock::now() + connect_bound) {
        grpc::Slice slice(request);
        request_ = grpc::ByteBuffer(&slice, 1);
    }

    // On the awaiting coroutine's thread, before the operation starts.
    void listen_for_cancellation() {
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (!slot.is_connected()) return;
        slot.assign([weak = std::weak_ptr<CardOp>(this->shared_from_this())](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
            if (const auto op = weak.lock()) op->cancel();
        });
    }

    // Asks for the connection and follows its state until it is ready (the
    // call starts) or failed (the operation ends unconnected). `keep` is the
    // caller's share of the operation, handed on to the next step, so that the
    // operation normally ends on the coroutine's thread.
    void watch(std::shared_ptr<CardOp> keep) {
        const grpc_connectivity_state state = detail::ask_to_connect(*channel_);
        switch (state) {
            case GRPC_CHANNEL_READY:
                start_call(std::move(keep));
                return;
            case GRPC_CHANNEL_TRANSIENT_FAILURE:
            case GRPC_CHANNEL_SHUTDOWN:
                finish(CardCallOutcome{}, std::move(keep));
                return;
            default:
                if (finished_.load()) return;  // cancelled while connecting
                watch_keep_ = std::move(keep);
                channel_->NotifyOnStateChange(state, connect_deadline_, detail::state_watch_queue(), this);
        }
    }

    // On the state-watch thread: the state changed, or the connect bound passed.
    void complete(bool changed) override {
        auto keep = std::move(watch_keep_);
        if (!changed) {
            finish(CardCallOutcome{}, std::move(keep));
            return;
        }
        watch(std::move(keep));
    }

private:
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            if (call_started_) {
                context_.TryCancel();
                return;
            }
        }
        finish(CardCallOutcome{});
    }

    void start_call(std::shared_ptr<CardOp> keep) {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;  // the outcome is handed over already
        call_started_ = true;
        if (options_.deadline) {
            context_.set_deadline(std::chrono::system_clock::now() + *options_.deadline);
        }
        call_keep_ = std::move(keep);
        grpc::GenericStub stub(channel_);
        // Runs on a gRPC thread: only hands the outcome over.
        stub.UnaryCall(&context_, method_, grpc::StubOptions(), &request_, &response_,
                       [this](grpc::Status status) {
                           finish(CardCallOutcome{true, detail::reply_bytes(status, response_)},
                                  std::move(call_keep_));
                       });
    }

    // Hands the outcome (the first one only) to the coroutine's executor. The
    // handler side lets go of the operation there only once the coroutine has
    // run on to its next wait: dropping the connection (the channel, the call's
    // context) costs the worker a few hundred microseconds, which then overlap
    // with what the coroutine waits for next (the next operation's connect, a
    // pool job, the answer's write) instead of delaying it.
    void finish(CardCallOutcome outcome, std::shared_ptr<CardOp> keep = nullptr) {
        if (finished_.exchange(true)) return;
        if (!keep) keep = this->shared_from_this();
        auto executor = asio::get_associated_executor(*handler_, work_);
        lifetime_->post_or_abandon(executor, [self = std::move(keep), outcome = std::move(outcome)]() mutable {
            Handler handler = std::move(*self->handler_);
            self->handler_.reset();
            auto work = std::move(self->work_);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(std::move(outcome));
            self.reset();
        });
    }

    // The outcome goes back only while the coroutine's event loop lives.
    std::shared_ptr<core::LoopLifetime> lifetime_;
    std::optional<Handler> handler_;
    Work work_;  // keeps the waiting coroutine's event loop alive
    std::shared_ptr<grpc::Channel> channel_;
    std::string method_;
    CallOptions options_;
    std::chrono::system_clock::time_point connect_deadline_;
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;

    std::atomic<bool> finished_{false};  // the outcome was handed over
    std::mutex mutex_;                   // guards the two below
    bool cancelled_ = false;
    bool call_started_ = false;
    std::shared_ptr<CardOp> watch_keep_;  // alive while a state watch is pending
    std::shared_ptr<CardOp> call_keep_;   // alive while the call is
};

struct CardOpInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<grpc::Channel> channel, std::string method,
                    std::string request, CallOptions options,
                    std::chrono::milliseconds connect_bound) const {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        using Op = CardOp<std::decay_t<Handler>, decltype(work)>;
        auto op = std::make_shared<Op>(std::forward<Handler>(handler), std::move(work), std::move(channel),
                                       std::move(method), std::move(request), options, connect_bound);
        op->listen_for_cancellation();
        Op& started = *op;
        started.watch(std::move(op));
    }
};

}  // namespace

asio::awaitable<CardCallOutcome> raw_card_call(std::string target_text, std::string_view path,
                                               std::string request, CallOptions options,
                                               std::chrono::milliseconds connect_bound) {
    install_protobuf_log_handler();
    const core::BurstTrim::Work in_flight(card_memory());
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const std::vector<std::string> candidates = co_await detail::address_candidates(target_text);
    for (const std::string& literal : candidates) {
        // gRPC 1.51 can report a connection to a listening service as failed at
        // once: it reads connect()'s errno only after other calls that may
        // change it (seen under load as connect failing with ENOENT). A connect
        // that fails before the bound is tried once more on a new connection,
        // within what is left of the bound. A refused service still fails within
        // milliseconds, and no call went out on a connection that never got ready.
        const auto started = std::chrono::steady_clock::now();
        std::chrono::milliseconds bound = connect_bound;
        for (int attempt = 1;; ++attempt) {
            CardOpInitiation initiation;
            auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(CardCallOutcome)>(
                initiation, asio::use_awaitable, detail::new_channel(literal), std::string(path), request,
                options, bound);
            CardCallOutcome outcome = co_await std::move(op);
            // Cancelled (the client has gone): the operation ended early; that is no
            // verdict on the service or its address.
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                throw boost::system::system_error(asio::error::operation_aborted, "card call cancelled");
            }
            if (outcome.connected) {
                detail::remember_address(target_text, literal);
                co_return outcome;
            }
            bound = connect_bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started);
            if (attempt == kConnectAttempts || bound <= std::chrono::milliseconds::zero()) break;
        }
    }
    detail::forget_address(target_text);
    co_return CardCallOutcome{};
}

namespace detail {

bool return_memory_after_burst() { return card_memory().trim_if_quiet(); }

}  // namespace detail

}  // namespace vrk::modules::mod_grpc
