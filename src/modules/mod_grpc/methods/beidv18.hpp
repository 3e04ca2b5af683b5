// The methods of G_BeidV18_Service (Belgian eID, card generation 1.8), one constant each:
//
//     card_call(target, methods::beidv18::readRnData, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "beidv18.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::beidv18 {

// The names match those in methods::beid, but package, service and messages differ, so the path
// leads to another service. The leading :: keeps beidv18:: from resolving to this namespace
// instead of the protobuf one.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoRnData> readRnData{
    "beidv18", "G_BeidV18_Service", "readRnData", "/beidv18.G_BeidV18_Service/readRnData"};
// A ::beid::GReaderRequest does not fit here even though the type name is the same; a caller that
// supports both card generations has to build the request for the one it calls.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoAddressData> readAddress{
    "beidv18", "G_BeidV18_Service", "readAddress", "/beidv18.G_BeidV18_Service/readAddress"};
// Has the same Method type as the certificate reads, so code that takes a constant of that type
// accepts this one too and cannot tell picture bytes by type.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readPicture{
    "beidv18", "G_BeidV18_Service", "readPicture", "/beidv18.G_BeidV18_Service/readPicture"};
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoTokenInfo> readTokenInfo{
    "beidv18", "G_BeidV18_Service", "readTokenInfo", "/beidv18.G_BeidV18_Service/readTokenInfo"};
// Reports through GoVersion, a reply separate from the GoTokenInfo of readTokenInfo, so neither
// result can be used for the other.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoVersion> readVersion{
    "beidv18", "G_BeidV18_Service", "readVersion", "/beidv18.G_BeidV18_Service/readVersion"};
// This and the next four constants differ in name and path alone.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readRootCertificate{
    "beidv18", "G_BeidV18_Service", "readRootCertificate", "/beidv18.G_BeidV18_Service/readRootCertificate"};
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readCitizenCertificate{
    "beidv18", "G_BeidV18_Service", "readCitizenCertificate", "/beidv18.G_BeidV18_Service/readCitizenCertificate"};
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readAuthenticationCertificate{
    "beidv18", "G_BeidV18_Service", "readAuthenticationCertificate", "/beidv18.G_BeidV18_Service/readAuthenticationCertificate"};
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readNonRepudiationCertificate{
    "beidv18", "G_BeidV18_Service", "readNonRepudiationCertificate", "/beidv18.G_BeidV18_Service/readNonRepudiationCertificate"};
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoByteBuffer> readRrnCertificate{
    "beidv18", "G_BeidV18_Service", "readRrnCertificate", "/beidv18.G_BeidV18_Service/readRrnCertificate"};
// The reply is a message of this package, so a handler shared with methods::beid has to be a
// template or convert the result first.
inline constexpr Method<::beidv18::GReaderRequest, ::beidv18::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "beidv18", "G_BeidV18_Service", "getSupportedAlgorithmReferences", "/beidv18.G_BeidV18_Service/getSupportedAlgorithmReferences"};
// The constants from here on take a request type each, in place of the GReaderRequest shared by
// the reads above.
inline constexpr Method<::beidv18::GVerifyPinRequest, ::beidv18::GoVerifyResult> verifyPin{
    "beidv18", "G_BeidV18_Service", "verifyPin", "/beidv18.G_BeidV18_Service/verifyPin"};
inline constexpr Method<::beidv18::GSignRequest, ::beidv18::GoSignResult> sign{
    "beidv18", "G_BeidV18_Service", "sign", "/beidv18.G_BeidV18_Service/sign"};
// The tuple below lists the constants in the order they are declared here; keeping to that order
// makes a missing one easy to spot.
inline constexpr Method<::beidv18::GAuthenticateRequest, ::beidv18::GoAuthenticateResult> authenticate{
    "beidv18", "G_BeidV18_Service", "authenticate", "/beidv18.G_BeidV18_Service/authenticate"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readRnData, readAddress, readPicture, readTokenInfo, readVersion, readRootCertificate,
    readCitizenCertificate, readAuthenticationCertificate, readNonRepudiationCertificate,
    readRrnCertificate, getSupportedAlgorithmReferences, verifyPin, sign, authenticate};

}  // namespace vrk::modules::mod_grpc::methods::beidv18
