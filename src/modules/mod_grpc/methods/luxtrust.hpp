// The methods of G_LuxTrust_Service (LuxTrust token), one constant each:
//
//     card_call(target, methods::luxtrust::readAuthenticationCertificate, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "luxtrust.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::luxtrust {

// The strings are the package, the service, the method and last the full path, which joins the
// first three as "/package.Service/method". The path is a literal of its own, so a rename has to
// change both the parts and the path. A new constant also has to be added to `all` by hand.
inline constexpr Method<::luxtrust::GReaderRequest, ::luxtrust::GoByteBuffer> readAuthenticationCertificate{
    "luxtrust", "G_LuxTrust_Service", "readAuthenticationCertificate", "/luxtrust.G_LuxTrust_Service/readAuthenticationCertificate"};
inline constexpr Method<::luxtrust::GReaderRequest, ::luxtrust::GoByteBuffer> readSigningCertificate{
    "luxtrust", "G_LuxTrust_Service", "readSigningCertificate", "/luxtrust.G_LuxTrust_Service/readSigningCertificate"};
// The root read has a reply message of its own, so a conversion written for the GoByteBuffer of
// the two reads above does not fit it.
inline constexpr Method<::luxtrust::GReaderRequest, ::luxtrust::GoRootCertificate> readRootCertificate{
    "luxtrust", "G_LuxTrust_Service", "readRootCertificate", "/luxtrust.G_LuxTrust_Service/readRootCertificate"};
inline constexpr Method<::luxtrust::GReaderRequest, ::luxtrust::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "luxtrust", "G_LuxTrust_Service", "getSupportedAlgorithmReferences", "/luxtrust.G_LuxTrust_Service/getSupportedAlgorithmReferences"};
// From here on each method has its own request message instead of the GReaderRequest shared by the
// reads above.
inline constexpr Method<::luxtrust::GVerifyPinRequest, ::luxtrust::GoVerifyResult> verifyPin{
    "luxtrust", "G_LuxTrust_Service", "verifyPin", "/luxtrust.G_LuxTrust_Service/verifyPin"};
// The Wacom service has a `sign` too; the namespace per service keeps the two constants apart.
inline constexpr Method<::luxtrust::GSignRequest, ::luxtrust::GoSignResult> sign{
    "luxtrust", "G_LuxTrust_Service", "sign", "/luxtrust.G_LuxTrust_Service/sign"};
inline constexpr Method<::luxtrust::GAuthenticateRequest, ::luxtrust::GoAuthenticateResult> authenticate{
    "luxtrust", "G_LuxTrust_Service", "authenticate", "/luxtrust.G_LuxTrust_Service/authenticate"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readAuthenticationCertificate, readSigningCertificate, readRootCertificate,
    getSupportedAlgorithmReferences, verifyPin, sign, authenticate};

}  // namespace vrk::modules::mod_grpc::methods::luxtrust
