// The Luxembourg eID module's card channel: its reader lookup, the one encoder
// of its requests, its card operations and their reply conversions.
//
// Every operation opens its own connection to the card-access service
// (luxeid.G_Luxeid_Service), makes one call and drops the connection; any
// failure of the connection or the call is SandboxConnectionError. A request
// carries the reader id (field 1), the PACE secret when there is one (field 2)
// and the secret's kind as a plain int32: 0 for a PIN (so not on the wire), 1
// for a CAN; field 3, or 4 in verifyPin and resetPin, as the messages declare.
//
// A reply's error part fails the read whatever its `success` says: its code
// through map_go_error_code, ReaderError when it carries none (the reads, the
// PIN change and the PIN reset). The supported algorithms never read it; PIN
// verification, signing and authentication have tables of their own, where a
// reply carrying `success` (true or false) is a result whatever its error part.
//
// No PIN, PUK or PACE secret is logged; each PIN-like text copied into a
// request message is wiped when the call is over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/secret.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/requests.hpp"
#include "luxeid.pb.h"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_table.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"

namespace vrk::modules::mod_luxid::luxid {

inline constexpr std::string_view kLuxidLogTarget = "vrk_api::modules::mod_luxid::luxid";

// The module's name in its paths, "/modules/luxeid/apps/token/...".
inline constexpr std::string_view kLuxidPathName = "luxeid";

// The reader with a card and its ATR. An unlisted reader and a reader without a
// card are ReaderError; a card whose ATR the listing does not carry is
// CardNotPresent. The ATR is never compared with anything; the lookup has no
// span of its own.
inline constexpr frames::CardModule kLuxidCard{.name = "luxid",
                                               .target = kLuxidLogTarget,
                                               .lookup = {.no_atr = VRKError::CardNotPresent},
                                               .lookup_span = false};
inline constexpr frames::TokenModule kLuxid{kLuxidCard, false};

// The signing core's options: "Cached pin: true|false" at INFO, and the PACE
// header chosen under the bulk-PIN lock before the reader lookup.
inline constexpr frames::SignOptions kLuxidSigning{log::Level::Info, true, true};

// The request of any method: reader id, PACE secret (left out when absent) and
// its kind (`pace_type`). The caller has checked that the kind is known.
template <class Request>
Request pace_request(std::string_view reader_id, const gen_api::PaceInfo& pace) {
    Request request;
    request.mutable_reader_id()->set_value(std::string(reader_id));
    if (pace.secret) request.mutable_pace_secret()->set_value(std::string(pace.secret->view()));
    request.set_pace_type(pace.secret_type == gen_api::PaceSecretType::Can ? 1 : 0);
    return request;
}

// Wipes a PIN-like text of a request message (protobuf frees its strings
// unwiped).
void wipe(google::protobuf::StringValue& field);

// Wipes every PIN-like text the request carries; the PACE secret too.
template <class Request>
void wipe_secrets(Request& request) {
    if (request.has_pace_secret()) wipe(*request.mutable_pace_secret());
    if constexpr (requires { request.mutable_pin(); }) {
        if (request.has_pin()) wipe(*request.mutable_pin());
    }
    if constexpr (requires { request.mutable_new_pin(); }) {
        if (request.has_new_pin()) wipe(*request.mutable_new_pin());
    }
    if constexpr (requires { request.mutable_puk(); }) {
        if (request.has_puk()) wipe(*request.mutable_puk());
    }
}

// The request builder of the card-call rows (frames::CardRead): no PACE kind is
// PaceLayerException, before any connection; the secrets are wiped after the call.
struct PaceReader {
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace) {
        if (!pace.secret_type) return VRKError::PaceLayerException;
        return pace_request<Request>(reader_id, pace);
    }
    // pin-counter: 0 the global PIN, 1 the local one (also when the body names none).
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace,
                                const gen_api::GetPinTryCounterRequest& body) {
        Result<Request> request = make<Request>(reader_id, pace);
        if (request) request->set_pin_reference(body.reference == gen_api::PinReference::Global ? 0 : 1);
        return request;
    }
    template <class Request>
    static void wipe(Request& request) {
        wipe_secrets(request);
    }
};
inline constexpr PaceReader pace_reader{};

// What every card operation of a request needs.
struct LuxRead {
    const std::string& target;
    const std::string& reader_id;
    const gen_api::PaceInfo& pace;
};

// ---- reply conversions (the error part is judged before them) ---------------

commons::BiometricData to_biometric_data(const ::luxeid::GoBiometricData& reply);
commons::PictureData to_picture_data(const ::luxeid::GoPicture& reply);
// One certificate, trimmed (absent when the reply has none).
commons::CertificatesResponse to_certificate(const ::luxeid::GoByteBuffer& reply);
// One certificate per text, untrimmed; none: the list is absent.
using frames::to_root_certificates;
// The references unchanged, in their order.
using frames::token_service::to_algorithm_references;
// "counter" as sent, absent when not.
commons::PinTryCounterResponse to_pin_try_counter(const ::luxeid::GoPinTryCounter& reply);

// verifyPin: `success` present is the verdict, whatever the error part says;
// else 101..106 give InvalidPin4RetriesRemaining, InvalidPin3RetriesRemaining,
// InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining, PinBlockedError,
// InvalidPinError; another code, no code or no error part ReaderError.
Result<bool> to_verify_result(const ::luxeid::GoVerifyResult& reply);

// sign and authenticate: `success` present gives `data` trimmed (absent
// without it), whatever the error part says; else 103..106 give
// InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining, PinBlockedError,
// InvalidPinError; another code (101 and 102 included), no code or no error
// part ReaderError.
Result<std::optional<std::string>> to_signature(const ::luxeid::GoSignResult& reply);
Result<std::optional<std::string>> to_auth_data(const ::luxeid::GoAuthenticateResult& reply);

// Whether a sign reply is the card refusing the PIN it was given: `success`
// false, or one of the four wrong-PIN / blocked answers of to_signature.
bool sign_refused_pin(const ::luxeid::GoSignResult& reply);

// The error part fails (map_go_error_code; ReaderError without a code);
// otherwise the reply's `success`, absent when not sent.
Result<std::optional<bool>> to_change_pin_result(const ::luxeid::GoChangeResult& reply);
Result<std::optional<bool>> to_reset_pin_result(const ::luxeid::GoResetResult& reply);

// ---- the reads (frames::pace_step) -------------------------------------------

namespace methods = mod_grpc::methods::luxeid;

inline constexpr frames::CardRead kReadBiometric{kLuxidLogTarget, "g_read_biometric", methods::readBiometric,
                                                 pace_reader, to_biometric_data, mod_grpc::go_error::map};
inline constexpr frames::CardRead kReadPicture{kLuxidLogTarget, "g_read_picture", methods::readPicture, pace_reader,
                                               to_picture_data, mod_grpc::go_error::map};
inline constexpr frames::CardRead kReadAuthenticationCertificate{
    kLuxidLogTarget, "g_read_authentication_certificate", methods::readAuthenticationCertificate, pace_reader,
    to_certificate, mod_grpc::go_error::map};
inline constexpr frames::CardRead kReadNonRepudiationCertificate{
    kLuxidLogTarget, "g_read_non_repudiation_certificate", methods::readNonRepudiationCertificate, pace_reader,
    to_certificate, mod_grpc::go_error::map};
inline constexpr frames::CardRead kReadRootCertificates{
    kLuxidLogTarget, "g_read_root_certificates", methods::readRootCertificate, pace_reader,
    to_root_certificates<::luxeid::GoRootCertificate>, mod_grpc::go_error::map};
inline constexpr frames::CardRead kReadPinTryCounter{kLuxidLogTarget, "g_read_pin_try_counter",
                                                     methods::readPinTryCounter, pace_reader, to_pin_try_counter,
                                                     mod_grpc::go_error::map};
// The error part is never read; "ref" is always written, an empty list included.
inline constexpr frames::CardRead kReadSupportedAlgorithms{
    kLuxidLogTarget, "g_read_supported_algorithms", methods::getSupportedAlgorithmReferences, pace_reader,
    frames::token_service::to_algorithm_references_response};

// ---- the PIN operations ------------------------------------------------------

// The PIN operations; an absent PIN, new PIN or PUK leaves its field out.
boost::asio::awaitable<Result<bool>> g_verify_pin(const LuxRead& read, const std::optional<core::SecretString>& pin);
boost::asio::awaitable<Result<std::optional<bool>>> g_change_pin(const LuxRead& read,
                                                                 const std::optional<core::SecretString>& pin,
                                                                 const std::optional<core::SecretString>& new_pin);
boost::asio::awaitable<Result<std::optional<bool>>> g_reset_pin(const LuxRead& read,
                                                                const std::optional<core::SecretString>& pin,
                                                                const std::optional<core::SecretString>& puk,
                                                                std::optional<bool> reset_only);

// What the card answered to a sign and what it means for the PIN it got.
struct SignReply {
    Result<std::optional<std::string>> signature;
    bool pin_refused = false;
};
// sign with `algorithm` and `data` as given.
boost::asio::awaitable<Result<SignReply>> g_sign(const LuxRead& read, const std::optional<core::SecretString>& pin,
                                                 std::string algorithm, std::string data);
boost::asio::awaitable<Result<std::optional<std::string>>> g_auth(const LuxRead& read,
                                                                  const std::optional<core::SecretString>& pin,
                                                                  std::string algorithm, std::string data);

}  // namespace vrk::modules::mod_luxid::luxid
