// One unary call to the card-access service, as an awaitable.
//
//     auto reply = co_await unary_call<beid::GoRnData>(client, methods::beid::G_Beid_Service::readRnData.path,
//                                                      request);
//     if (!reply) co_return VRKError::ReaderError;   // the module chooses the variant
//
// (card_call.hpp does a whole operation, connection included, in one step.)
//
// The call runs on gRPC's own threads; the awaiting coroutine resumes on its
// own executor, so its worker serves other work meanwhile. The reply travels as
// raw bytes and is decoded strictly (decode.hpp), never by gRPC itself.
//
// A terminal cancellation of the awaiting task cancels the call; it then
// throws operation_aborted.
//
// Await the call at once: the method text, the request and the client are
// read when the call starts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/support/status_code_enum.h>

#include "commons/exceptions/vrk_error.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/decode.hpp"

namespace grpc {
class ByteBuffer;
class Status;
}  // namespace grpc

namespace vrk::modules::mod_grpc {

// Why a call failed.
enum class CallFailure {
    Status,       // the call ended with a status other than OK (connection lost,
                  // deadline passed, reply over 4 MiB: RESOURCE_EXHAUSTED, ...)
    NoMessage,    // status OK but no reply message
    Undecodable,  // the reply message breaks the decoding rules
};

struct CallError {
    CallFailure kind = CallFailure::Status;
    grpc::StatusCode status = grpc::StatusCode::OK;  // set when kind is Status
};

template <class T>
using CallResult = Result<T, CallError>;

struct CallOptions {
    // Card operations have none (a PIN dialog may take minutes).
    std::optional<std::chrono::milliseconds> deadline;
};

// The call with the request and the reply as bytes. The reply is not decoded.
boost::asio::awaitable<CallResult<std::string>> raw_unary_call(const GrpcClient& client,
                                                               std::string_view method,
                                                               std::string request,
                                                               CallOptions options = {});

// The call with protobuf messages: encodes the request, decodes the reply.
template <class Reply>
boost::asio::awaitable<CallResult<Reply>> unary_call(const GrpcClient& client,
                                                     std::string_view method,
                                                     const google::protobuf::Message& request,
                                                     CallOptions options = {}) {
    std::string bytes;
    if (!request.SerializeToString(&bytes)) co_return CallError{CallFailure::Status, grpc::StatusCode::INTERNAL};
    CallResult<std::string> raw =
        co_await raw_unary_call(client, method, std::move(bytes), options);
    if (!raw) co_return raw.error();
    Reply reply;
    if (!decode_reply(*raw, reply)) co_return CallError{CallFailure::Undecodable};
    co_return std::move(reply);
}

namespace detail {
// The reply bytes of a finished call, or why it failed.
CallResult<std::string> reply_bytes(const grpc::Status& status, grpc::ByteBuffer& response);
}  // namespace detail

}  // namespace vrk::modules::mod_grpc
