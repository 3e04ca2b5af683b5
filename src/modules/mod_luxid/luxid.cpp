#include "modules/mod_luxid/luxid.hpp"

#include <type_traits>
#include <utility>

#include <openssl/crypto.h>

#include "core/log.hpp"
#include "modules/frames/open_card.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/go_error_codes.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"

namespace vrk::modules::mod_luxid::luxid {

namespace {

namespace go_error = mod_grpc::go_error;

// A PIN-like text as a request field takes it; an absent one leaves the
// field out: `if (pin) put_secret(*request.mutable_pin(), *pin)`.
void put_secret(google::protobuf::StringValue& field, const core::SecretString& secret) {
    field.set_value(std::string(secret.view()));
}

// One call of `method` with `request`, in the span `span`: no PACE kind, no
// connection (PaceLayerException); any failure of the call
// SandboxConnectionError; the reply's error part judged by `rule`.
template <class Request, class Reply>
boost::asio::awaitable<Result<Reply>> luxid_call(std::string_view span_name, const LuxRead& read,
                                                 const mod_grpc::Method<Request, Reply>& method, Request request,
                                                 mod_grpc::GoErrorRule rule) {
    log::Span span(kLuxidLogTarget, span_name);
    if (!read.pace.secret_type) co_return VRKError::PaceLayerException;
    auto calling = mod_grpc::card_call(read.target, method, request, VRKError::SandboxConnectionError, rule);
    auto reply = co_await std::move(calling);
    wipe_secrets(request);
    co_return reply;
}

// The card-service codes of a wrong or blocked PIN, shared by the sign and
// authenticate replies.
std::optional<VRKError> signing_failure(bool has_success, const ::luxeid::GoError* error) {
    if (has_success) return std::nullopt;
    if (error == nullptr || !error->has_error_code()) return VRKError::ReaderError;
    switch (error->error_code().value()) {
        case 103: return VRKError::InvalidPin2RetriesRemaining;
        case 104: return VRKError::InvalidPin1RetriesRemaining;
        case 105: return VRKError::PinBlockedError;
        case 106: return VRKError::InvalidPinError;
        default: return VRKError::ReaderError;
    }
}

template <class Reply>
Result<std::optional<std::string>> signed_text(const Reply& reply) {
    const ::luxeid::GoError* error = reply.has_error() ? &reply.error() : nullptr;
    if (std::optional<VRKError> failed = signing_failure(reply.has_success(), error)) return *failed;
    return frames::trimmed_field(reply.has_data(), reply.data());
}

// The PIN change and reset: an error part has already failed the call.
template <class Reply>
std::optional<bool> success_of(const Reply& reply) {
    return mod_grpc::optional_of(reply.has_success(), reply.success());
}

// The sign and authenticate request messages share their fields.
template <class Request>
Request signing_request(const LuxRead& read, const std::optional<core::SecretString>& pin, std::string algorithm,
                        std::string data) {
    auto request = pace_request<Request>(read.reader_id, read.pace);
    if (pin) put_secret(*request.mutable_pin(), *pin);
    request.mutable_algorithm()->set_value(std::move(algorithm));
    request.mutable_data()->set_value(std::move(data));
    return request;
}

}  // namespace

void wipe(google::protobuf::StringValue& field) {
    std::string& text = *field.mutable_value();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

commons::BiometricData to_biometric_data(const ::luxeid::GoBiometricData& reply) {
    // The card's own names, on the shared identity record: the document number
    // goes to "chipNumber", the issuing state to "cardDeliveryMunicipality".
    commons::BiometricData out;
    out.birth_date = frames::trimmed_field(reply.has_birth_date(), reply.birth_date());
    out.card_delivery_municipality = frames::trimmed_field(reply.has_issuing_state(), reply.issuing_state());
    out.card_validity_date_begin = frames::trimmed_field(reply.has_validity_start_date(), reply.validity_start_date());
    out.card_validity_date_end = frames::trimmed_field(reply.has_validity_end_date(), reply.validity_end_date());
    out.chip_number = frames::trimmed_field(reply.has_document_number(), reply.document_number());
    out.document_type = frames::trimmed_field(reply.has_document_type(), reply.document_type());
    out.first_names = frames::trimmed_field(reply.has_first_name(), reply.first_name());
    out.name = frames::trimmed_field(reply.has_last_name(), reply.last_name());
    out.nationality = frames::trimmed_field(reply.has_nationality(), reply.nationality());
    out.raw_data = frames::trimmed_field(reply.has_raw_data(), reply.raw_data());
    out.sex = frames::trimmed_field(reply.has_gender(), reply.gender());
    return out;
}

commons::PictureData to_picture_data(const ::luxeid::GoPicture& reply) {
    commons::PictureData out;
    out.picture = frames::trimmed_field(reply.has_picture(), reply.picture());
    if (reply.has_width()) out.width = std::to_string(reply.width().value());
    if (reply.has_height()) out.height = std::to_string(reply.height().value());
    return out;
}

commons::CertificatesResponse to_certificate(const ::luxeid::GoByteBuffer& reply) {
    commons::CertificateResponse certificate;
    certificate.certificate = frames::trimmed_field(reply.has_data(), reply.data());
    return commons::CertificatesResponse{std::vector<commons::CertificateResponse>{std::move(certificate)}};
}

commons::PinTryCounterResponse to_pin_try_counter(const ::luxeid::GoPinTryCounter& reply) {
    return commons::PinTryCounterResponse{
        mod_grpc::opt(reply, &::luxeid::GoPinTryCounter::has_counter, &::luxeid::GoPinTryCounter::counter)};
}

Result<bool> to_verify_result(const ::luxeid::GoVerifyResult& reply) {
    if (reply.has_success()) return reply.success().value();
    if (!reply.has_error() || !reply.error().has_error_code()) return VRKError::ReaderError;
    switch (reply.error().error_code().value()) {
        case 101: return VRKError::InvalidPin4RetriesRemaining;
        case 102: return VRKError::InvalidPin3RetriesRemaining;
        case 103: return VRKError::InvalidPin2RetriesRemaining;
        case 104: return VRKError::InvalidPin1RetriesRemaining;
        case 105: return VRKError::PinBlockedError;
        case 106: return VRKError::InvalidPinError;
        default: return VRKError::ReaderError;
    }
}

Result<std::optional<std::string>> to_signature(const ::luxeid::GoSignResult& reply) { return signed_text(reply); }

Result<std::optional<std::string>> to_auth_data(const ::luxeid::GoAuthenticateResult& reply) {
    return signed_text(reply);
}

bool sign_refused_pin(const ::luxeid::GoSignResult& reply) {
    if (reply.has_success()) return !reply.success().value();
    const Result<std::optional<std::string>> signature = to_signature(reply);
    return !signature && frames::is_pin_refusal(signature.error());
}

Result<std::optional<bool>> to_change_pin_result(const ::luxeid::GoChangeResult& reply) {
    if (reply.has_error()) {
        if (!reply.error().has_error_code()) return VRKError::ReaderError;
        return mod_grpc::map_go_error_code(reply.error().error_code().value());
    }
    return success_of(reply);
}

Result<std::optional<bool>> to_reset_pin_result(const ::luxeid::GoResetResult& reply) {
    if (reply.has_error()) {
        if (!reply.error().has_error_code()) return VRKError::ReaderError;
        return mod_grpc::map_go_error_code(reply.error().error_code().value());
    }
    return success_of(reply);
}

boost::asio::awaitable<Result<bool>> g_verify_pin(const LuxRead& read, const std::optional<core::SecretString>& pin) {
    auto request = pace_request<::luxeid::GVerifyPinRequest>(read.reader_id, read.pace);
    if (pin) put_secret(*request.mutable_pin(), *pin);
    auto calling = luxid_call("g_verify_pin", read, methods::verifyPin, std::move(request), go_error::ignore);
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_verify_result(*reply);
}

boost::asio::awaitable<Result<std::optional<bool>>> g_change_pin(const LuxRead& read,
                                                                 const std::optional<core::SecretString>& pin,
                                                                 const std::optional<core::SecretString>& new_pin) {
    auto request = pace_request<::luxeid::GChangePinRequest>(read.reader_id, read.pace);
    if (pin) put_secret(*request.mutable_pin(), *pin);
    if (new_pin) put_secret(*request.mutable_new_pin(), *new_pin);
    auto calling = luxid_call("g_change_pin", read, methods::changePin, std::move(request), go_error::ignore);
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_change_pin_result(*reply);
}

boost::asio::awaitable<Result<std::optional<bool>>> g_reset_pin(const LuxRead& read,
                                                                const std::optional<core::SecretString>& pin,
                                                                const std::optional<core::SecretString>& puk,
                                                                std::optional<bool> reset_only) {
    auto request = pace_request<::luxeid::GResetPinRequest>(read.reader_id, read.pace);
    if (pin) put_secret(*request.mutable_pin(), *pin);
    if (puk) put_secret(*request.mutable_puk(), *puk);
    if (reset_only) request.mutable_reset_only()->set_value(*reset_only);
    auto calling = luxid_call("g_reset_pin", read, methods::resetPin, std::move(request), go_error::ignore);
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_reset_pin_result(*reply);
}

boost::asio::awaitable<Result<SignReply>> g_sign(const LuxRead& read, const std::optional<core::SecretString>& pin,
                                                 std::string algorithm, std::string data) {
    auto request = signing_request<::luxeid::GSignRequest>(read, pin, std::move(algorithm), std::move(data));
    auto calling = luxid_call("g_sign", read, methods::sign, std::move(request), go_error::ignore);
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return SignReply{to_signature(*reply), sign_refused_pin(*reply)};
}

boost::asio::awaitable<Result<std::optional<std::string>>> g_auth(const LuxRead& read,
                                                                  const std::optional<core::SecretString>& pin,
                                                                  std::string algorithm, std::string data) {
    auto request = signing_request<::luxeid::GAuthenticateRequest>(read, pin, std::move(algorithm), std::move(data));
    auto calling = luxid_call("g_auth", read, methods::authenticate, std::move(request), go_error::ignore);
    auto reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    co_return to_auth_data(*reply);
}

}  // namespace vrk::modules::mod_luxid::luxid
