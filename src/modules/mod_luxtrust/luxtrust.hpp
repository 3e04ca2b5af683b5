// The LuxTrust token module; its rows, in its own registration order, are in luxtrust.cpp.
#pragma once

#include "commons/module_names.hpp"
#include "modules/frames/token_service_rows.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"

namespace vrk::modules::mod_luxtrust {

inline constexpr frames::CardModule kLuxTrust{
    .name = commons::module_names::kLuxtrust,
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

// A certificate reply's error part fails the read (map_go_error_code; ReaderError without a code); else one
// record, its "certificate" `data` trimmed; root certificates one record each, untrimmed, in order (none: no list).
namespace luxtrust {
Result<commons::CertificatesResponse> to_certificates(const ::luxtrust::GoByteBuffer& reply);
Result<commons::CertificatesResponse> to_root_certificates(const ::luxtrust::GoRootCertificate& reply);
}  // namespace luxtrust

extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_luxtrust
