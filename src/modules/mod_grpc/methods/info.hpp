// The methods of G_Info_Service (card-access service information), one constant each:
//
//     card_call(target, methods::info::getInfo, request, VRKError::ReaderError)
#pragma once

#include <tuple>
#include <google/protobuf/empty.pb.h>

#include "info.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::info {

inline constexpr Method<::google::protobuf::Empty, ::info::GoInfo> getInfo{
    "info", "G_Info_Service", "getInfo", "/info.G_Info_Service/getInfo"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{getInfo};

}  // namespace vrk::modules::mod_grpc::methods::info
