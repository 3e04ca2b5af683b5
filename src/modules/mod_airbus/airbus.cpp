#include "modules/mod_airbus/airbus.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "commons/eid_records.hpp"
#include "core/log.hpp"
#include "modules/frames/read_walk.hpp"
#include "modules/frames/token_request.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::mod_airbus::airbus {

namespace {

namespace methods = mod_grpc::methods::airbus;
using P = AirbusPackage;

::airbus::GReaderRequest reader_request(const std::string& reader_id) {
    ::airbus::GReaderRequest request;
    request.mutable_reader_id()->set_value(reader_id);
    return request;
}

// One certificate list call, in the span `span_name`.
boost::asio::awaitable<Result<commons::CertificatesResponse>> read_certificates(
    std::string_view span_name, const CardCall& card,
    const mod_grpc::Method<::airbus::GReaderRequest, ::airbus::GoAirbusCertificates>& method) {
    auto reading = payment::read_call<P>(span_name, card.target, method, reader_request(card.reader_id));
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply.error();
    co_return to_certificates_response(*reply);
}

template <auto Read, auto Member>
boost::asio::awaitable<Result<void>> certificates_into(const CardCall& card, commons::AllCertificatesResponse& into) {
    auto reading = Read(card);
    auto certificates = co_await std::move(reading);
    if (!certificates) co_return certificates.error();
    into.*Member = std::move(*certificates);
    co_return Result<void>{};
}

using All = commons::AllCertificatesResponse;

// The certificate kinds, in their read order.
constexpr std::array<frames::ReadStepWith<All, CardCall>, 5> kCertificateKinds{{
    {{"authenticationCertificate"},
     &certificates_into<g_read_authentication_certificate, &All::authentication_certificate>},
    {{"encryptionCertificate"}, &certificates_into<g_read_encryption_certificate, &All::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &certificates_into<g_read_signing_certificate, &All::non_repudiation_certificate>},
    {{"rootCertificate"}, &certificates_into<g_read_root_certificate, &All::root_certificate>},
    {{"issuerCertificate"}, &certificates_into<g_read_issuer_certificate, &All::issuer_certificate>},
}};

// A sign or authenticate reply: `success` present is a result, else the four
// PIN answers (another code, none, or no error part: ReaderError).
template <class Reply>
Result<std::optional<std::string>> answer_text(const Reply& reply) {
    if (!reply.has_success()) {
        if (!reply.has_error()) return VRKError::ReaderError;
        std::optional<std::int32_t> code;
        if (reply.error().has_error_code()) code = reply.error().error_code().value();
        return *payment::kPinAnswers.judge(false, true, code);
    }
    return commons::trimmed_field(reply.has_data(), reply.data());
}

// The PIN choice's input from a prepared request; its PIN is taken over (and
// the request's copy wiped).
template <class Request>
frames::PinChoiceInput choice_input(const CardCall& card, Request& request) {
    frames::PinChoiceInput in;
    in.target = card.target;
    in.reader_id = card.reader_id;
    if (request.pin) in.pin.emplace(std::move(*request.pin));
    request.pin.reset();
    in.os_dialog = request.os_dialog;
    in.timeout = request.timeout;
    in.platform = frames::pin_platform(card.ctx.app);
    return in;
}

constexpr frames::PinSwitches kWithoutCache{true, false};
constexpr frames::PinSwitches kWithCache{true, true};

// The request with the chosen PIN (none: field 2 stays out of the message).
template <class Request>
Request with_pin(Request request, const std::optional<core::SecretString>& pin) {
    request.pin.reset();
    if (pin) request.pin.emplace(pin->view());
    return request;
}

// One sign or authenticate call; the reply as it came, the PIN in the message
// wiped after the call.
template <class Message, class Reply>
boost::asio::awaitable<Result<Reply>> token_call(std::string_view span_name, const CardCall& card,
                                                 const mod_grpc::Method<Message, Reply>& method, Message message) {
    log::Span span(P::kTarget, span_name);
    auto calling =
        mod_grpc::card_call(card.target, method, message, VRKError::SandboxConnectionError, mod_grpc::go_error::ignore);
    auto reply = co_await std::move(calling);
    frames::wipe_pin(message);
    co_return reply;
}

}  // namespace

commons::CertificateResponse to_certificate_response(const ::airbus::AirbusCertificate& certificate) {
    commons::CertificateResponse out;
    out.certificate = commons::trimmed_field(certificate.has_certificate(), certificate.certificate());
    out.certificate_type = commons::trimmed_field(certificate.has_certificate_type(), certificate.certificate_type());
    out.id = commons::trimmed_field(certificate.has_id(), certificate.id());
    return out;
}

commons::CertificatesResponse to_certificates_response(const ::airbus::GoAirbusCertificates& reply) {
    std::vector<commons::CertificateResponse> list;
    list.reserve(static_cast<std::size_t>(reply.certificates_size()));
    for (const auto& certificate : reply.certificates()) list.push_back(to_certificate_response(certificate));
    return commons::CertificatesResponse{std::move(list)};
}

std::vector<std::string> to_algorithm_references(const ::airbus::GoAlgorithmReferences& reply) {
    std::vector<std::string> refs;
    refs.reserve(static_cast<std::size_t>(reply.ref_size()));
    for (const auto& ref : reply.ref()) refs.push_back(ref.value());
    return refs;
}

Result<std::optional<std::string>> to_sign_response(const ::airbus::GoSignResult& reply) { return answer_text(reply); }

Result<std::optional<std::string>> to_authenticate_response(const ::airbus::GoAuthenticateResult& reply) {
    return answer_text(reply);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_authentication_certificate(const CardCall& card) {
    return read_certificates("g_read_authentication_certificate", card, methods::readAuthenticationCertificates);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_encryption_certificate(const CardCall& card) {
    return read_certificates("g_read_encryption_certificate", card, methods::readEncryptionCertificates);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_signing_certificate(const CardCall& card) {
    return read_certificates("g_read_signing_certificate", card, methods::readSigningCertificates);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_root_certificate(const CardCall& card) {
    return read_certificates("g_read_root_certificate", card, methods::readRootCertificates);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> g_read_issuer_certificate(const CardCall& card) {
    return read_certificates("g_read_issuer_certificate", card, methods::readIssuerCertificates);
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(
    const CardCall& card, gen_api::Query<gen_api::FilterQuery> query) {
    auto reading = frames::read_selected<All, CardCall>(kCertificateKinds, card, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms_step(const CardCall& card) {
    auto reading = payment::read_call<P>("g_read_supported_algorithms", card.target,
                                         methods::getSupportedAlgorithmReferences, reader_request(card.reader_id));
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply.error();
    // Always written, also when the token lists none: {"ref":[]}.
    co_return commons::AlgorithmReferencesResponse{to_algorithm_references(*reply)};
}

boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const CardCall& card, gen_api::Json<gen_api::AuthenticationRequest> body) {
    const gen_api::AppData& app = card.ctx.app;
    auto preparing = frames::prepare_pin(std::move(body.value), app.app_state->insecure, app.user_folder);
    gen_api::AuthenticationRequest request = co_await std::move(preparing);

    log::Span span(P::kTarget, "auth_helper");
    frames::PinChoiceInput input = choice_input(card, request);
    auto choosing = frames::choose_pin(std::move(input), kWithoutCache);
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    auto message = frames::build_token_authenticate_request<::airbus::GAuthenticateRequest>(
        card.reader_id, with_pin(std::move(request), chosen->pin));
    auto calling = token_call("g_auth", card, methods::authenticate, std::move(message));
    Result<::airbus::GoAuthenticateResult> reply = co_await std::move(calling);
    if (!reply) co_return reply.error();
    Result<std::optional<std::string>> text = to_authenticate_response(*reply);
    if (!text) co_return text.error();
    co_return commons::DataResponse{std::move(*text)};
}

boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk) {
    using Outcome = frames::PinOutcome<std::optional<std::string>>;
    log::Span span(P::kTarget, "sign_helper");
    frames::PinChoiceInput input = choice_input(card, request);
    input.cached_pin = std::move(cached_pin);
    auto choosing = frames::choose_pin(std::move(input), kWithCache);
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return Outcome{chosen.error()};

    auto message = frames::build_token_sign_request<::airbus::GSignRequest>(
        card.reader_id, with_pin(std::move(request), chosen->pin));
    auto calling = token_call("g_sign", card, methods::sign, std::move(message));
    Result<::airbus::GoSignResult> reply = co_await std::move(calling);
    if (!reply) co_return Outcome{reply.error()};
    Result<std::optional<std::string>> signature = to_sign_response(*reply);
    // A `success` false or one of the four PIN answers keeps nothing, and
    // wipes the cache when its PIN was used.
    const bool refused = reply->has_success() ? !reply->success().value()
                                              : (!signature && frames::is_pin_refusal(signature.error()));
    const bool succeeded = signature.has_value();
    Outcome out{std::move(signature)};
    out.cache = frames::pin_to_keep(chosen->source, std::move(chosen->pin), bulk, succeeded, refused);
    co_return out;
}

}  // namespace vrk::modules::mod_airbus::airbus
