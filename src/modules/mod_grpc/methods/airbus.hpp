// The methods of G_Airbus_Service (Airbus token), one constant each:
//
//     card_call(target, methods::airbus::readAuthenticationCertificates, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "airbus.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::airbus {

// The leading :: is needed: inside this namespace a bare airbus:: would name methods::airbus, not
// the protobuf package. The path is a literal of its own, not built from the three strings before
// it, so all four must be kept in step.
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates> readAuthenticationCertificates{
    "airbus", "G_Airbus_Service", "readAuthenticationCertificates", "/airbus.G_Airbus_Service/readAuthenticationCertificates"};
// Has the same C++ type as the constant above, so mixing up the two still compiles; the name and
// path alone tell them apart.
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates> readEncryptionCertificates{
    "airbus", "G_Airbus_Service", "readEncryptionCertificates", "/airbus.G_Airbus_Service/readEncryptionCertificates"};
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates> readSigningCertificates{
    "airbus", "G_Airbus_Service", "readSigningCertificates", "/airbus.G_Airbus_Service/readSigningCertificates"};
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates> readIssuerCertificates{
    "airbus", "G_Airbus_Service", "readIssuerCertificates", "/airbus.G_Airbus_Service/readIssuerCertificates"};
// The last of five certificate reads with one Method type, so the same code can take any of them
// as a parameter.
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates> readRootCertificates{
    "airbus", "G_Airbus_Service", "readRootCertificates", "/airbus.G_Airbus_Service/readRootCertificates"};
// Takes the same request as the certificate reads, but its Reply alias differs, so code written
// for GoAirbusCertificates does not fit it.
inline constexpr Method<::airbus::GReaderRequest, ::airbus::GoAlgorithmReferences> getSupportedAlgorithmReferences{
    "airbus", "G_Airbus_Service", "getSupportedAlgorithmReferences", "/airbus.G_Airbus_Service/getSupportedAlgorithmReferences"};
inline constexpr Method<::airbus::GVerifyPinRequest, ::airbus::GoVerifyResult> verifyPin{
    "airbus", "G_Airbus_Service", "verifyPin", "/airbus.G_Airbus_Service/verifyPin"};
// Like verifyPin and authenticate, it has a request type of its own; a GReaderRequest cannot stand
// in for it.
inline constexpr Method<::airbus::GSignRequest, ::airbus::GoSignResult> sign{
    "airbus", "G_Airbus_Service", "sign", "/airbus.G_Airbus_Service/sign"};
inline constexpr Method<::airbus::GAuthenticateRequest, ::airbus::GoAuthenticateResult> authenticate{
    "airbus", "G_Airbus_Service", "authenticate", "/airbus.G_Airbus_Service/authenticate"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    readAuthenticationCertificates, readEncryptionCertificates, readSigningCertificates,
    readIssuerCertificates, readRootCertificates, getSupportedAlgorithmReferences, verifyPin, sign,
    authenticate};

}  // namespace vrk::modules::mod_grpc::methods::airbus
