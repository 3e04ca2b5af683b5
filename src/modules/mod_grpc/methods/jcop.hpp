// The methods of G_Jcop_Service (JCOP token), one constant each:
//
//     card_call(target, methods::jcop::readAuthenticationCertificate, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "jcop.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::jcop {

// Replies with GoJcopCertificate, where the Belgian eID packages use GoByteBuffer for their
// certificates, so result handling cannot be shared as it stands. The leading :: reaches the
// protobuf package past this namespace of the same name.
inline constexpr Method<::jcop::GReaderRequest, ::jcop::GoJcopCertificate> readAuthenticationCertificate{
    "jcop", "G_Jcop_Service", "readAuthenticationCertificate", "/jcop.G_Jcop_Service/readAuthenticationCertificate"};
inline constexpr Method<::jcop::GReaderRequest, ::jcop::GoJcopCertificate> readEncryptionCertificate{
    "jcop", "G_Jcop_Service", "readEncryptionCertificate", "/jcop.G_Jcop_Service/readEncryptionCertificate"};
// The third read with the same Method type; a swapped constant would compile and ask for another
// certificate.
inline constexpr Method<::jcop::GReaderRequest, ::jcop::GoJcopCertificate> readSigningCertificate{
    "jcop", "G_Jcop_Service", "readSigningCertificate", "/jcop.G_Jcop_Service/readSigningCertificate"};
inline constexpr Method<::jcop::GReaderRequest, ::jcop::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "jcop", "G_Jcop_Service", "getSupportedAlgorithmReferences", "/jcop.G_Jcop_Service/getSupportedAlgorithmReferences"};
// Named verifyGlobalPin, not verifyPin as in the other card packages. The name is part of the path
// sent to the service, so it cannot be changed here alone to match them.
inline constexpr Method<::jcop::GVerifyPinRequest, ::jcop::GoVerifyResult> verifyGlobalPin{
    "jcop", "G_Jcop_Service", "verifyGlobalPin", "/jcop.G_Jcop_Service/verifyGlobalPin"};
inline constexpr Method<::jcop::GSignRequest, ::jcop::GoSignResult> sign{
    "jcop", "G_Jcop_Service", "sign", "/jcop.G_Jcop_Service/sign"};
// The last entry of the tuple below, which has to be extended along with this list.
inline constexpr Method<::jcop::GAuthenticateRequest, ::jcop::GoAuthenticateResult> authenticate{
    "jcop", "G_Jcop_Service", "authenticate", "/jcop.G_Jcop_Service/authenticate"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readAuthenticationCertificate, readEncryptionCertificate, readSigningCertificate,
    getSupportedAlgorithmReferences, verifyGlobalPin, sign, authenticate};

}  // namespace vrk::modules::mod_grpc::methods::jcop
