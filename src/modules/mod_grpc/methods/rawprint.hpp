// The methods of G_RawPrint_Service (raw printing), one constant each:
//
//     card_call(target, methods::rawprint::list, request, VRKError::ReaderError)
#pragma once

#include <tuple>
#include <google/protobuf/empty.pb.h>

#include "rawprint.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::rawprint {

inline constexpr Method<::google::protobuf::Empty, ::rawprint::GoList> list{
    "rawprint", "G_RawPrint_Service", "list", "/rawprint.G_RawPrint_Service/list"};
inline constexpr Method<::rawprint::GPrintRequest, ::rawprint::GoPrint> print{
    "rawprint", "G_RawPrint_Service", "print", "/rawprint.G_RawPrint_Service/print"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{list, print};

}  // namespace vrk::modules::mod_grpc::methods::rawprint
