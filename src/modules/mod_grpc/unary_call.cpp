/*
 * Runs one unary gRPC call on raw bytes and turns its callback into an awaitable. raw_unary_call
 * builds the awaitable; awaiting it runs the initiation, which puts the handler, the client
 * context and both buffers in one shared state and starts the call. gRPC's callback turns status
 * and buffer into an outcome through reply_bytes, then posts it to the coroutine's executor, where
 * the state is released and the coroutine resumes. The state has to live until that callback,
 * because gRPC works on pointers into it.
 */
#include "modules/mod_grpc/unary_call.hpp"

#include "core/loop_lifetime.hpp"

#include <memory>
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
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

namespace vrk::modules::mod_grpc {

namespace asio = boost::asio;

namespace {

// An outcome without an error is a success even when `reply` is empty: a protobuf message with
// only default values encodes to zero bytes. Test `error`, not the length.
struct RawOutcome {
    std::string reply;
    std::optional<CallError> error;
};

RawOutcome outcome_of(const grpc::Status& status, grpc::ByteBuffer& response) {
    CallResult<std::string> bytes = detail::reply_bytes(status, response);
    if (!bytes) return {{}, bytes.error()};
    return {std::move(*bytes), std::nullopt};
}

// Everything the call needs while it runs on gRPC's threads.
template <class Handler, class Work>
struct CallState {
    CallState(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}

    Handler handler;
    // Counts as outstanding work on the handler's executor. Without it an otherwise idle event
    // loop could run out of work and stop while only gRPC holds the call.
    Work work;
    std::shared_ptr<grpc::Channel> channel;
    std::string method;
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
};

struct RawCallInitiation {
    template <class Handler>
    void operator()(Handler&& handler, std::shared_ptr<grpc::Channel> channel,
                    std::string method, std::string request, CallOptions options) const {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        using State = CallState<std::decay_t<Handler>, decltype(work)>;
        auto state = std::make_shared<State>(std::forward<Handler>(handler), std::move(work));
        state->channel = std::move(channel);
        state->method = std::move(method);
        // The slice copies the bytes and the buffer holds a reference to that copy, so the local
        // `request` may go away while the call runs.
        grpc::Slice slice(request);
        state->request = grpc::ByteBuffer(&slice, 1);
        // gRPC wants a point in time, not a duration: 250 ms becomes now plus 250 ms. With no
        // deadline the call may wait without limit.
        if (options.deadline) {
            state->context.set_deadline(std::chrono::system_clock::now() + *options.deadline);
        }

        // `state` is moved into the callback within the same call that passes the pointers below,
        // and the order in which arguments are evaluated is unspecified. Going through `s` keeps
        // those pointers valid either way, as the object itself does not move.
        State& s = *state;
        auto lifetime = core::LoopLifetime::of(asio::get_associated_executor(s.handler));
        // A terminal cancellation (the HTTP client has gone) cancels the call:
        // it then ends CANCELLED. The state outlives a cancellation racing
        // with the completion.
        if (auto slot = asio::get_associated_cancellation_slot(s.handler); slot.is_connected()) {
            // A weak pointer, so the slot does not keep the finished call's state alive; a late
            // cancellation then finds nothing to cancel. The type is a bit mask, and a request
            // without the terminal bit is ignored.
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
                if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
                if (const auto alive = weak.lock()) alive->context.TryCancel();
            });
        }
        grpc::GenericStub stub(s.channel);
        // Runs on a gRPC thread: only hands the outcome over to the awaiting
        // coroutine's executor. The call state (context, connection) is released
        // there too, before the coroutine resumes.
        stub.UnaryCall(&s.context, s.method, grpc::StubOptions(), &s.request, &s.response,
                       [state = std::move(state), lifetime = std::move(lifetime)](grpc::Status status) mutable {
                           RawOutcome outcome = outcome_of(status, state->response);
                           // The work object is the fallback executor for a handler that has none
                           // of its own.
                           auto executor = asio::get_associated_executor(state->handler,
                                                                         state->work);
                           lifetime->post_or_abandon(executor, [state = std::move(state),
                                                 outcome = std::move(outcome)]() mutable {
                               // The handler and the work move to locals first, because the reset
                               // below frees the state that held them. The slot is cleared before
                               // the handler runs, since the resumed coroutine may use it for its
                               // next operation.
                               auto handler = std::move(state->handler);
                               auto work = std::move(state->work);
                               auto slot = asio::get_associated_cancellation_slot(handler);
                               if (slot.is_connected()) slot.clear();
                               state.reset();
                               std::move(handler)(std::move(outcome));
                           });
                       });
    }
};

}  // namespace

namespace detail {

// The status is judged first, as a failed call need not carry a message. A reply of exactly
// kMaxReplyBytes passes; one byte more is RESOURCE_EXHAUSTED.
CallResult<std::string> reply_bytes(const grpc::Status& status, grpc::ByteBuffer& response) {
    if (!status.ok()) return CallError{CallFailure::Status, status.error_code()};
    if (!response.Valid()) return CallError{CallFailure::NoMessage};
    if (response.Length() > static_cast<std::size_t>(kMaxReplyBytes)) {
        return CallError{CallFailure::Status, grpc::StatusCode::RESOURCE_EXHAUSTED};
    }
    std::vector<grpc::Slice> slices;
    if (!response.Dump(&slices).ok()) {
        return CallError{CallFailure::Status, grpc::StatusCode::INTERNAL};
    }
    std::string reply;
    reply.reserve(response.Length());
    // A reply may arrive in several slices; pieces of 3 and 5 bytes are joined in order into 8.
    for (const grpc::Slice& slice : slices) {
        reply.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return reply;
}

}  // namespace detail

asio::awaitable<CallResult<std::string>> raw_unary_call(const GrpcClient& client,
                                                        std::string_view method,
                                                        std::string request,
                                                        CallOptions options) {
    RawCallInitiation initiation;
    // Nothing is sent yet: the initiation runs at the co_await below.
    auto call = asio::async_initiate<const asio::use_awaitable_t<>&, void(RawOutcome)>(
        initiation, asio::use_awaitable, client.channel(), std::string(method),
        std::move(request), options);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    RawOutcome outcome = co_await std::move(call);
    // The cancellation state is shared with the coroutine, so one that arrived during the await
    // shows here. It wins over the outcome: even a complete reply is dropped and the call throws.
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "call cancelled");
    }
    if (outcome.error) co_return *outcome.error;
    co_return std::move(outcome.reply);
}

}  // namespace vrk::modules::mod_grpc
