// The methods of G_Luxeid_Service (Luxembourg eID), one constant each:
//
//     card_call(target, methods::luxeid::readBiometric, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "luxeid.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::luxeid {

// The reads here take GPaceReaderRequest, not the GReaderRequest of the other card packages, so a
// caller cannot pass on a request built for those. The leading :: selects the protobuf package
// over this namespace.
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoBiometricData> readBiometric{
    "luxeid", "G_Luxeid_Service", "readBiometric", "/luxeid.G_Luxeid_Service/readBiometric"};
// Unlike the Belgian eID packages, the picture has a reply type of its own, so it cannot be
// mistaken for certificate bytes.
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoPicture> readPicture{
    "luxeid", "G_Luxeid_Service", "readPicture", "/luxeid.G_Luxeid_Service/readPicture"};
// Shares its Method type with readNonRepudiationCertificate, so the two can be swapped without a
// compile error.
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoByteBuffer> readAuthenticationCertificate{
    "luxeid", "G_Luxeid_Service", "readAuthenticationCertificate", "/luxeid.G_Luxeid_Service/readAuthenticationCertificate"};
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoByteBuffer> readNonRepudiationCertificate{
    "luxeid", "G_Luxeid_Service", "readNonRepudiationCertificate", "/luxeid.G_Luxeid_Service/readNonRepudiationCertificate"};
// Replies with GoRootCertificate while the two certificate reads above give GoByteBuffer; a common
// certificate handler needs a separate case for it.
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoRootCertificate> readRootCertificate{
    "luxeid", "G_Luxeid_Service", "readRootCertificate", "/luxeid.G_Luxeid_Service/readRootCertificate"};
// Takes GPaceReaderRequest like the reads above, although it returns algorithm references and not
// card data.
inline constexpr Method<::luxeid::GPaceReaderRequest, ::luxeid::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "luxeid", "G_Luxeid_Service", "getSupportedAlgorithmReferences", "/luxeid.G_Luxeid_Service/getSupportedAlgorithmReferences"};
inline constexpr Method<::luxeid::GVerifyPinRequest, ::luxeid::GoVerifyResult> verifyPin{
    "luxeid", "G_Luxeid_Service", "verifyPin", "/luxeid.G_Luxeid_Service/verifyPin"};
inline constexpr Method<::luxeid::GSignRequest, ::luxeid::GoSignResult> sign{
    "luxeid", "G_Luxeid_Service", "sign", "/luxeid.G_Luxeid_Service/sign"};
inline constexpr Method<::luxeid::GAuthenticateRequest, ::luxeid::GoAuthenticateResult> authenticate{
    "luxeid", "G_Luxeid_Service", "authenticate", "/luxeid.G_Luxeid_Service/authenticate"};
// changePin and resetPin are separate methods with separate requests and results, so one cannot be
// called with the message of the other.
inline constexpr Method<::luxeid::GChangePinRequest, ::luxeid::GoChangeResult> changePin{
    "luxeid", "G_Luxeid_Service", "changePin", "/luxeid.G_Luxeid_Service/changePin"};
inline constexpr Method<::luxeid::GResetPinRequest, ::luxeid::GoResetResult> resetPin{
    "luxeid", "G_Luxeid_Service", "resetPin", "/luxeid.G_Luxeid_Service/resetPin"};
// Has its own request type, so the GPaceReaderRequest used for the other reads does not fit.
inline constexpr Method<::luxeid::GPinTryCounterRequest, ::luxeid::GoPinTryCounter> readPinTryCounter{
    "luxeid", "G_Luxeid_Service", "readPinTryCounter", "/luxeid.G_Luxeid_Service/readPinTryCounter"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readBiometric, readPicture, readAuthenticationCertificate, readNonRepudiationCertificate,
    readRootCertificate, getSupportedAlgorithmReferences, verifyPin, sign, authenticate, changePin,
    resetPin, readPinTryCounter};

}  // namespace vrk::modules::mod_grpc::methods::luxeid
