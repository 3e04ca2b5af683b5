// One card-access call as the bare benchmark clients make it: a new gRPC
// channel of the product's channel code (same settings, literal address),
// one unary call with the request's bytes, a blocking wait for the reply,
// and the channel dropped. True when the call succeeded.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "modules/mod_grpc/channel.hpp"

inline bool bare_call(const std::string& target, std::string_view path, const std::string& bytes) {
    std::shared_ptr<grpc::Channel> channel = vrk::modules::mod_grpc::detail::new_channel(target);
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, std::string(path), grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
        std::lock_guard lock(mutex);
        status = std::move(s);
        done = true;
        done_changed.notify_one();
    });
    std::unique_lock lock(mutex);
    done_changed.wait(lock, [&] { return done; });
    return status.ok();
}
