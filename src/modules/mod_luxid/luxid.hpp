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
// Every operation is a card-call row (frames/card_read.hpp). A reply's error
// part fails the read whatever its `success` says: its code through
// map_go_error_code, ReaderError when it carries none (the reads, the PIN
// change and the PIN reset). The supported algorithms never read it; PIN
// verification, signing and authentication have rules of their own, where a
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
#include "commons/module_names.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/secret.hpp"
#include "gen_api/pace.hpp"
#include "gen_api/requests.hpp"
#include "luxeid.pb.h"
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"

namespace vrk::modules::mod_luxid::luxid {

inline constexpr std::string_view kLuxidLogTarget = "vrk_api::modules::mod_luxid::luxid";

// The module's name in its paths, "/modules/luxeid/apps/token/...".
inline constexpr std::string_view kLuxidPathName = commons::module_names::kLuxeid;

// The reader with a card and its ATR. An unlisted reader and a reader without a
// card are ReaderError; a card whose ATR the listing does not carry is
// CardNotPresent. The ATR is never compared with anything; the lookup has no
// span of its own.
inline constexpr frames::CardModule kLuxidCard{.name = "luxid",
                                               .target = kLuxidLogTarget,
                                               .lookup = {.no_atr = VRKError::CardNotPresent},
                                               .lookup_span = false};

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

// The PIN change and reset, after their rule (an error part fails): the
// reply's `success`, absent when not sent.
std::optional<bool> to_pin_change_success(const ::luxeid::GoChangeResult& reply);
std::optional<bool> to_pin_reset_success(const ::luxeid::GoResetResult& reply);

// ---- the reads (frames::pace_step) -------------------------------------------

using methods = mod_grpc::methods::luxeid::G_Luxeid_Service;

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

// The request builder of the PIN operations: the PACE request (pace_reader)
// with the PIN-like texts of the operation; an absent PIN, new PIN or PUK
// leaves its field out. Every secret is wiped after the call.
struct PacePinRequest {
    using Secret = std::optional<core::SecretString>;
    // verifyPin: field 2 the PIN.
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace, const Secret& pin) {
        Result<Request> request = PaceReader::make<Request>(reader_id, pace);
        if (request && pin) put_secret(*request->mutable_pin(), *pin);
        return request;
    }
    // changePin: the PIN and the new PIN.
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace, const Secret& pin,
                                const Secret& new_pin) {
        Result<Request> request = make<Request>(reader_id, pace, pin);
        if (request && new_pin) put_secret(*request->mutable_new_pin(), *new_pin);
        return request;
    }
    // resetPin: the PIN, the PUK and `reset_only` when given.
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace, const Secret& pin,
                                const Secret& puk, std::optional<bool> reset_only) {
        Result<Request> request = make<Request>(reader_id, pace, pin);
        if (request && puk) put_secret(*request->mutable_puk(), *puk);
        if (request && reset_only) request->mutable_reset_only()->set_value(*reset_only);
        return request;
    }
    // sign and authenticate: the PIN, `algorithm` and `data` as given.
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const gen_api::PaceInfo& pace, const Secret& pin,
                                std::string algorithm, std::string data) {
        Result<Request> request = make<Request>(reader_id, pace, pin);
        if (!request) return request;
        request->mutable_algorithm()->set_value(std::move(algorithm));
        request->mutable_data()->set_value(std::move(data));
        return request;
    }
    template <class Request>
    static void wipe(Request& request) {
        wipe_secrets(request);
    }

private:
    static void put_secret(google::protobuf::StringValue& field, const core::SecretString& secret) {
        field.set_value(std::string(secret.view()));
    }
};
inline constexpr PacePinRequest pace_pin{};

// verifyPin: `success` present is the verdict, whatever the error part says;
// else 101..106 give InvalidPin4RetriesRemaining, InvalidPin3RetriesRemaining,
// InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining, PinBlockedError,
// InvalidPinError; another code, no code or no error part ReaderError.
inline constexpr frames::CardRead kVerifyPin{
    kLuxidLogTarget, "g_verify_pin", methods::verifyPin, pace_pin, frames::to_verified,
    mod_grpc::go_error::judged_by<&::luxeid::GoVerifyResult::has_success>(
        mod_grpc::go_error::map_only({101, 102, 103, 104, 105, 106}))};
// The PIN change and reset: the error part fails (map_go_error_code;
// ReaderError without a code); otherwise `success`, absent when not sent.
inline constexpr frames::CardRead kChangePin{kLuxidLogTarget, "g_change_pin", methods::changePin, pace_pin,
                                             &to_pin_change_success, mod_grpc::go_error::map};
inline constexpr frames::CardRead kResetPin{kLuxidLogTarget, "g_reset_pin", methods::resetPin, pace_pin,
                                            &to_pin_reset_success, mod_grpc::go_error::map};
// sign and authenticate: the PIN verdict rule (frames/pin_call.hpp: `success`
// present gives `data` trimmed, absent without it, whatever the error part
// says; else 103..106 the four PIN answers; 101, 102 and any other code, no
// code or no error part ReaderError); a sign's `success` false noted as the
// card refusing the PIN.
inline constexpr auto kSign =
    frames::sign_call(kLuxidLogTarget, "g_sign", methods::sign, pace_pin, frames::to_signed_data);
inline constexpr auto kAuth = frames::pin_call(kLuxidLogTarget, "g_auth", methods::authenticate, pace_pin,
                                              frames::to_signed_data);

// The PIN operations with the request's PACE secret: the rows above.
boost::asio::awaitable<Result<bool>> g_verify_pin(const LuxRead& read, const std::optional<core::SecretString>& pin);
boost::asio::awaitable<Result<std::optional<bool>>> g_change_pin(const LuxRead& read,
                                                                 const std::optional<core::SecretString>& pin,
                                                                 const std::optional<core::SecretString>& new_pin);
boost::asio::awaitable<Result<std::optional<bool>>> g_reset_pin(const LuxRead& read,
                                                                const std::optional<core::SecretString>& pin,
                                                                const std::optional<core::SecretString>& puk,
                                                                std::optional<bool> reset_only);

// What the card answered to a sign and whether it refused the PIN it got
// (frames::sign_answer: `success` false, or one of the four PIN answers).
using SignReply = frames::SignAnswer<std::optional<std::string>>;
boost::asio::awaitable<Result<SignReply>> g_sign(const LuxRead& read, const std::optional<core::SecretString>& pin,
                                                 std::string algorithm, std::string data);
boost::asio::awaitable<Result<std::optional<std::string>>> g_auth(const LuxRead& read,
                                                                  const std::optional<core::SecretString>& pin,
                                                                  std::string algorithm, std::string data);

}  // namespace vrk::modules::mod_luxid::luxid
