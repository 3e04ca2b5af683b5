// The state of a new channel once it has been asked to connect.
#pragma once

#include <grpc/impl/codegen/connectivity_state.h>
#include <grpcpp/channel.h>

namespace vrk::modules::mod_grpc::detail {

// Asks the channel to connect and answers its state. GetState(true) answers
// the state from before the request: a new channel says IDLE although it is
// most often CONNECTING by the time the call returns. Reading the state once
// more then spares a state watch that would only report IDLE -> CONNECTING
// (a wake-up of the state-watch thread per connection).
inline grpc_connectivity_state ask_to_connect(grpc::Channel& channel) {
    const grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state != GRPC_CHANNEL_IDLE) return state;
    return channel.GetState(/*try_to_connect=*/false);
}

}  // namespace vrk::modules::mod_grpc::detail
