// The LuxTrust token module: its descriptor, its typed methods and its
// certificate reads; its route set, in the module's own registration order, is
// in luxtrust.cpp. The root-cert read answers every root certificate untrimmed,
// the other certificate reads one record, trimmed.
//
// A certificate reply's error part fails the read: its code through
// map_go_error_code, ReaderError without one.
#pragma once

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "luxtrust.pb.h"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"

namespace vrk::modules::mod_luxtrust {

inline constexpr frames::CardModule kLuxTrust{
    .name = "luxtrust",
    .target = "vrk_api::modules::mod_luxtrust::luxtrust",
    .lookup = {.no_atr = VRKError::CardNotPresent},
    .lookup_span = false,
    .empty_signature = true,
    .verify_call_span = "g_verify_pin",
};

// The descriptor as the card steps read it, and the typed methods.
struct LuxTrust : frames::CardTraits<kLuxTrust> {
    using M = mod_grpc::methods::luxtrust::G_LuxTrust_Service;
};

namespace luxtrust {

namespace steps = frames::token_service;
using All = commons::AllCertificatesResponse;

inline constexpr frames::SignOptions kLuxTrustSigning{.logs_cached_pin = false};

// A certificate reply: its error part fails (see above); else a list of one
// record whose "certificate" is `data` trimmed (absent without it).
Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply);
// The root certificates: the error part fails likewise; else one record per
// element, untrimmed, in their order; none: no list.
Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply);

// The three certificate reads (frames::read_step).
inline constexpr frames::CardRead kAuthenticationRead{
    LuxTrust::kTarget, "g_read_authentication_certificate", LuxTrust::M::readAuthenticationCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kNonRepudiationRead{
    LuxTrust::kTarget, "g_read_non_repudiation_certificate", LuxTrust::M::readSigningCertificate,
    frames::reader_request, &to_certificates};
inline constexpr frames::CardRead kRootRead{
    LuxTrust::kTarget, "g_read_root_certificates", LuxTrust::M::readRootCertificate,
    frames::reader_request, &to_root_certificates};

// cert-list: "rootCertificate", "authenticationCertificate",
// "nonRepudiationCertificate", read in this order.
inline constexpr steps::CertificateKinds<3> kCertificateKinds{{
    {{"rootCertificate"},
     &steps::certificates_into<kRootRead, &All::root_certificate>},
    {{"authenticationCertificate"},
     &steps::certificates_into<kAuthenticationRead, &All::authentication_certificate>},
    {{"nonRepudiationCertificate"},
     &steps::certificates_into<kNonRepudiationRead, &All::non_repudiation_certificate>},
}};

}  // namespace luxtrust

// The module and its routes, made in luxtrust.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_luxtrust
