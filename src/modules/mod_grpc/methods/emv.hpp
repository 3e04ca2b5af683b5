// The methods of G_Emv_Service (EMV payment card), one constant each:
//
//     card_call(target, methods::emv::readData, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "emv.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::emv {

inline constexpr Method<::emv::GReaderRequest, ::emv::GoApplications> readData{
    "emv", "G_Emv_Service", "readData", "/emv.G_Emv_Service/readData"};
inline constexpr Method<::emv::GReaderRequest, ::emv::GoApplicationData> readApplicationData{
    "emv", "G_Emv_Service", "readApplicationData", "/emv.G_Emv_Service/readApplicationData"};
inline constexpr Method<::emv::GReaderAidRequest, ::emv::GoEmvCertificate> readICCCertificate{
    "emv", "G_Emv_Service", "readICCCertificate", "/emv.G_Emv_Service/readICCCertificate"};
inline constexpr Method<::emv::GReaderAidRequest, ::emv::GoEmvCertificate> readIssuerCertificate{
    "emv", "G_Emv_Service", "readIssuerCertificate", "/emv.G_Emv_Service/readIssuerCertificate"};
inline constexpr Method<::emv::GVerifyPinRequest, ::emv::GoVerifyResult> verifyPin{
    "emv", "G_Emv_Service", "verifyPin", "/emv.G_Emv_Service/verifyPin"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readData, readApplicationData, readICCCertificate, readIssuerCertificate, verifyPin};

}  // namespace vrk::modules::mod_grpc::methods::emv
