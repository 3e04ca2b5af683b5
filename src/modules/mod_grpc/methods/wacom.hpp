// The methods of G_Wacom_Service (Wacom signature pad), one constant each:
//
//     card_call(target, methods::wacom::listDevices, request, VRKError::ReaderError)
#pragma once

#include <tuple>
#include <google/protobuf/empty.pb.h>

#include "wacom.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::wacom {

inline constexpr Method<::google::protobuf::Empty, ::wacom::GoDevices> listDevices{
    "wacom", "G_Wacom_Service", "listDevices", "/wacom.G_Wacom_Service/listDevices"};
inline constexpr Method<::google::protobuf::Empty, ::wacom::GoDeviceInfo> deviceInfo{
    "wacom", "G_Wacom_Service", "deviceInfo", "/wacom.G_Wacom_Service/deviceInfo"};
inline constexpr Method<::wacom::GSignRequest, ::wacom::GoSign> sign{
    "wacom", "G_Wacom_Service", "sign", "/wacom.G_Wacom_Service/sign"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{listDevices, deviceInfo, sign};

}  // namespace vrk::modules::mod_grpc::methods::wacom
