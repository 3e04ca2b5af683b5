// The methods of G_Reader_Service (card readers), one constant each:
//
//     card_call(target, methods::reader::getReaders, request, VRKError::ReaderError)
#pragma once

#include <tuple>
#include <google/protobuf/empty.pb.h>

#include "reader.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::reader {

inline constexpr Method<::google::protobuf::Empty, ::reader::GoReaders> getReaders{
    "reader", "G_Reader_Service", "getReaders", "/reader.G_Reader_Service/getReaders"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{getReaders};

}  // namespace vrk::modules::mod_grpc::methods::reader
