// The methods of G_Crelan_Service (Crelan bank card), one constant each:
//
//     card_call(target, methods::crelan::readData, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "crelan.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::crelan {

// Replies with GoApplications, while readApplicationData replies with GoApplicationData; the two
// names are close but the types are not interchangeable.
inline constexpr Method<::crelan::GReaderRequest, ::crelan::GoApplications> readData{
    "crelan", "G_Crelan_Service", "readData", "/crelan.G_Crelan_Service/readData"};
// Still takes the plain GReaderRequest, not the GReaderAidRequest of the certificate reads below.
inline constexpr Method<::crelan::GReaderRequest, ::crelan::GoApplicationData> readApplicationData{
    "crelan", "G_Crelan_Service", "readApplicationData", "/crelan.G_Crelan_Service/readApplicationData"};
// Needs GReaderAidRequest, so a request built for readData cannot be reused here.
inline constexpr Method<::crelan::GReaderAidRequest, ::crelan::GoCrelanCertificate> readICCCertificate{
    "crelan", "G_Crelan_Service", "readICCCertificate", "/crelan.G_Crelan_Service/readICCCertificate"};
// Same type as readICCCertificate; the two are told apart by name and path, not by the compiler.
inline constexpr Method<::crelan::GReaderAidRequest, ::crelan::GoCrelanCertificate> readIssuerCertificate{
    "crelan", "G_Crelan_Service", "readIssuerCertificate", "/crelan.G_Crelan_Service/readIssuerCertificate"};
inline constexpr Method<::crelan::GVerifyPinRequest, ::crelan::GoVerifyResult> verifyPin{
    "crelan", "G_Crelan_Service", "verifyPin", "/crelan.G_Crelan_Service/verifyPin"};
// There is no authenticate constant in this package, so code written generically over the card
// packages cannot count on one.
inline constexpr Method<::crelan::GSignRequest, ::crelan::GoSignResult> sign{
    "crelan", "G_Crelan_Service", "sign", "/crelan.G_Crelan_Service/sign"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readData, readApplicationData, readICCCertificate, readIssuerCertificate, verifyPin, sign};

}  // namespace vrk::modules::mod_grpc::methods::crelan
