// The methods of G_Beid_Service (Belgian eID, card generation 1.7), one constant each:
//
//     card_call(target, methods::beid::readRnData, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "beid.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::beid {

// The message types start with :: because a bare beid:: would be looked up as this namespace,
// which holds the method constants. Package, service and name must spell out the same method as
// the path, since nothing here derives one from the other.
inline constexpr Method<::beid::GReaderRequest, ::beid::GoRnData> readRnData{
    "beid", "G_Beid_Service", "readRnData", "/beid.G_Beid_Service/readRnData"};
// Shares its request type with readRnData but not its reply, so one request object can serve both
// calls while the results need separate handling.
inline constexpr Method<::beid::GReaderRequest, ::beid::GoAddressData> readAddress{
    "beid", "G_Beid_Service", "readAddress", "/beid.G_Beid_Service/readAddress"};
// GoByteBuffer is also the reply of the certificate reads below, so the type does not say whether
// the bytes are a picture or a certificate; the caller has to remember which constant it used.
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readPicture{
    "beid", "G_Beid_Service", "readPicture", "/beid.G_Beid_Service/readPicture"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoTokenInfo> readTokenInfo{
    "beid", "G_Beid_Service", "readTokenInfo", "/beid.G_Beid_Service/readTokenInfo"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoVersion> readVersion{
    "beid", "G_Beid_Service", "readVersion", "/beid.G_Beid_Service/readVersion"};
// The first of five certificate reads with identical Method types. Choosing the wrong one is not a
// compile error, so check the name at the call site.
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readRootCertificate{
    "beid", "G_Beid_Service", "readRootCertificate", "/beid.G_Beid_Service/readRootCertificate"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readCitizenCertificate{
    "beid", "G_Beid_Service", "readCitizenCertificate", "/beid.G_Beid_Service/readCitizenCertificate"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readAuthenticationCertificate{
    "beid", "G_Beid_Service", "readAuthenticationCertificate", "/beid.G_Beid_Service/readAuthenticationCertificate"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readNonRepudiationCertificate{
    "beid", "G_Beid_Service", "readNonRepudiationCertificate", "/beid.G_Beid_Service/readNonRepudiationCertificate"};
inline constexpr Method<::beid::GReaderRequest, ::beid::GoByteBuffer> readRrnCertificate{
    "beid", "G_Beid_Service", "readRrnCertificate", "/beid.G_Beid_Service/readRrnCertificate"};
// Takes the plain reader request, unlike the PIN, signing and authentication methods after it.
inline constexpr Method<::beid::GReaderRequest, ::beid::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "beid", "G_Beid_Service", "getSupportedAlgorithmReferences", "/beid.G_Beid_Service/getSupportedAlgorithmReferences"};
inline constexpr Method<::beid::GVerifyPinRequest, ::beid::GoVerifyResult> verifyPin{
    "beid", "G_Beid_Service", "verifyPin", "/beid.G_Beid_Service/verifyPin"};
// GSignRequest and GoSignResult belong to this package; the messages of the same name in the other
// packages are different types.
inline constexpr Method<::beid::GSignRequest, ::beid::GoSignResult> sign{
    "beid", "G_Beid_Service", "sign", "/beid.G_Beid_Service/sign"};
// A constant added after this one must also go into the tuple below, or a check that walks the
// tuple will not see it.
inline constexpr Method<::beid::GAuthenticateRequest, ::beid::GoAuthenticateResult> authenticate{
    "beid", "G_Beid_Service", "authenticate", "/beid.G_Beid_Service/authenticate"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readRnData, readAddress, readPicture, readTokenInfo, readVersion, readRootCertificate,
    readCitizenCertificate, readAuthenticationCertificate, readNonRepudiationCertificate,
    readRrnCertificate, getSupportedAlgorithmReferences, verifyPin, sign, authenticate};

}  // namespace vrk::modules::mod_grpc::methods::beid
