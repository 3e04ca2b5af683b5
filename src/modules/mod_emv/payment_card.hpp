// The payment-card shape, shared by the EMV and the Crelan modules: the reader
// lookup, the card steps of the read routes and of verify-pin, written once
// over a package descriptor. A package descriptor names the module, its log
// target, its typed card methods and whether the module logs the spans of its
// lookup and conversions:
//
//     struct EmvPackage {
//         static constexpr std::string_view kName = "emv";
//         static constexpr std::string_view kTarget = "vrk_api::modules::mod_emv::emv";
//         static constexpr bool kSpans = true;
//         struct M { static constexpr const auto& readData = methods::emv::readData; ... };
//     };
//
// Where the payment routes differ from the card route frame:
//   - an unlisted reader and a reader without a card are both ReaderError; a
//     card without ATR is CardNotPresent (no line, no card call), except where
//     a row's lookup serves it (EMV verify-pin: no line, the operation goes on);
//   - the single-certificate rows write " and AID:<aid>" after the ATR;
//   - a read reply's GoError is never looked at (a reply is data, counted);
//   - a verifyPin reply carrying `success` is the verdict whatever its GoError
//     says; without it 103 to 106 give the four PIN answers, anything else
//     (or no GoError) ReaderError;
//   - any failed card call is SandboxConnectionError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/crypto.h>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "commons/payment_records.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/open_card.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::payment {

using frames::CardCall;
using gen_api::FilterQuery;
using gen_api::Json;
using gen_api::Path;
using gen_api::Query;
using gen_api::ReaderIdAndAidSelector;

// A span that is opened only for packages that log it.
template <class P>
struct MaybeSpan {
    std::optional<log::Span> span;
    explicit MaybeSpan(std::string_view name) {
        if constexpr (P::kSpans) span.emplace(P::kTarget, name);
    }
};

// ---- reader lookup --------------------------------------------------------------

// `get_atr_from_reader`: the ATR of the card in the reader with exactly this
// id. Unlisted and empty readers are ReaderError; a card without ATR is
// CardNotPresent, or, with `ServesNoAtr`, served with `atr_known` false.
template <class P, bool ServesNoAtr>
boost::asio::awaitable<Result<frames::CardInReader>> lookup(std::string target, std::string reader_id) {
    MaybeSpan<P> span("get_atr_from_reader");
    auto finding = frames::find_card(std::move(target), std::move(reader_id));
    auto found = co_await std::move(finding);
    if (!found) co_return found.error();
    const frames::CardLookup rule{
        .no_reader = VRKError::ReaderError,
        .no_card = VRKError::ReaderError,
        .no_atr = ServesNoAtr ? std::nullopt : std::optional<VRKError>(VRKError::CardNotPresent),
        .using_reader = nullptr,
    };
    auto card = frames::choose_card(std::move(*found), rule);
    if (!card) co_return card.error();
    const bool known = card->state == frames::CardState::present;
    co_return frames::CardInReader{std::move(card->atr), 0, known};
}

// The line of the single-certificate rows: "using reader:<id> with ATR:<atr> and AID:<aid>".
inline void log_reader_and_aid(std::string_view target, std::string_view reader_id, std::string_view atr,
                               const Path<ReaderIdAndAidSelector>& path) {
    log::event(target, log::Level::Info,
               "using reader:" + std::string(reader_id) + " with ATR:" + std::string(atr) +
                   " and AID:" + core::logged_page_text(path.value.aid));
}

// ---- card calls ------------------------------------------------------------------

template <class Method>
using RequestOf = typename std::remove_cvref_t<Method>::Request;

// One read call: its failure is SandboxConnectionError, its GoError ignored.
template <class P, class Method>
boost::asio::awaitable<Result<typename std::remove_cvref_t<Method>::Reply>> read_call(
    std::string_view span_name, const std::string& target, const Method& method, RequestOf<Method> request) {
    log::Span span(P::kTarget, span_name);
    auto calling = mod_grpc::card_call(target, method, request, VRKError::SandboxConnectionError,
                                       mod_grpc::go_error::ignore);
    auto reply = co_await std::move(calling);
    co_return reply;
}

template <class P>
RequestOf<decltype(P::M::readData)> reader_request(const std::string& reader_id) {
    RequestOf<decltype(P::M::readData)> request;
    request.mutable_reader_id()->set_value(reader_id);
    return request;
}

template <class P>
RequestOf<decltype(P::M::readIssuerCertificate)> aid_request(const std::string& reader_id, const std::string& aid) {
    RequestOf<decltype(P::M::readIssuerCertificate)> request;
    request.mutable_reader_id()->set_value(reader_id);
    request.mutable_aid()->set_value(aid);
    return request;
}

// `g_read_issuer_cert` / `g_read_icc_cert`.
template <class P, class Method>
boost::asio::awaitable<Result<commons::EmvCertificate>> read_certificate(std::string_view span_name,
                                                                         const std::string& target,
                                                                         const Method& method,
                                                                         const std::string& reader_id,
                                                                         const std::string& aid) {
    auto reading = read_call<P>(span_name, target, method, aid_request<P>(reader_id, aid));
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply.error();
    MaybeSpan<P> span("to_emv_cert");
    co_return commons::to_emv_cert(*reply);
}

// ---- the read steps --------------------------------------------------------------

// data: the card's payment applications.
template <class P>
boost::asio::awaitable<Result<commons::EmvApplications>> data_step(const CardCall& card) {
    auto reading = read_call<P>("g_read_data", card.target, P::M::readData, reader_request<P>(card.reader_id));
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply.error();
    MaybeSpan<P> span("to_emv_applications");
    co_return commons::to_emv_applications(*reply);
}

// application-data.
template <class P>
boost::asio::awaitable<Result<commons::EmvApplicationData>> application_data_step(const CardCall& card) {
    auto reading = read_call<P>("g_read_application_data", card.target, P::M::readApplicationData,
                                reader_request<P>(card.reader_id));
    auto reply = co_await std::move(reading);
    if (!reply) co_return reply.error();
    MaybeSpan<P> span("to_emv_application_data");
    co_return commons::to_emv_application_data(*reply);
}

inline commons::CertificatesResponse one_certificate(commons::EmvCertificate cert) {
    return commons::CertificatesResponse{
        commons::single_certificate_list(commons::to_payment_certificate(std::move(cert)))};
}

// issuer-cert: a list of the one issuer public-key certificate.
template <class P>
boost::asio::awaitable<Result<commons::CertificatesResponse>> issuer_cert_step(
    const CardCall& card, Path<ReaderIdAndAidSelector> path) {
    auto reading = read_certificate<P>("g_read_issuer_cert", card.target, P::M::readIssuerCertificate,
                                       card.reader_id, path.value.aid);
    auto cert = co_await std::move(reading);
    if (!cert) co_return cert.error();
    co_return one_certificate(std::move(*cert));
}

// icc-cert: a list of the one ICC public-key certificate.
template <class P>
boost::asio::awaitable<Result<commons::CertificatesResponse>> icc_cert_step(const CardCall& card,
                                                                            Path<ReaderIdAndAidSelector> path) {
    auto reading = read_certificate<P>("g_read_icc_cert", card.target, P::M::readICCCertificate, card.reader_id,
                                       path.value.aid);
    auto cert = co_await std::move(reading);
    if (!cert) co_return cert.error();
    co_return one_certificate(std::move(*cert));
}

// Which certificates a cert-list filter selects: all without a filter; else
// those whose exact name ("issuerPublicCertificate", "ICCPublicCertificate")
// is among the values.
struct PaymentCertificateChoice {
    bool issuer = true;
    bool icc = true;
    bool operator==(const PaymentCertificateChoice&) const = default;
};
PaymentCertificateChoice choose_payment_certificates(const FilterQuery& query);

// cert-list: the selected certificates, issuer first, one call after the
// other; the first failure is the answer. Both keys are always written.
template <class P>
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> cert_list_step(const CardCall& card,
                                                                                Path<ReaderIdAndAidSelector> path,
                                                                                Query<FilterQuery> query) {
    const PaymentCertificateChoice choice = choose_payment_certificates(query.value);
    std::optional<commons::CertificateResponse> issuer;
    std::optional<commons::CertificateResponse> icc;
    if (choice.issuer) {
        auto reading = read_certificate<P>("g_read_issuer_cert", card.target, P::M::readIssuerCertificate,
                                           card.reader_id, path.value.aid);
        auto cert = co_await std::move(reading);
        if (!cert) co_return cert.error();
        issuer = commons::to_payment_certificate(std::move(*cert));
    }
    if (choice.icc) {
        auto reading = read_certificate<P>("g_read_icc_cert", card.target, P::M::readICCCertificate,
                                           card.reader_id, path.value.aid);
        auto cert = co_await std::move(reading);
        if (!cert) co_return cert.error();
        icc = commons::to_payment_certificate(std::move(*cert));
    }
    commons::AllCertificatesResponse all;
    all.issuer_public_certificate = commons::CertificatesResponse{commons::optional_certificate_list(std::move(issuer))};
    all.icc_public_certificate = commons::CertificatesResponse{commons::optional_certificate_list(std::move(icc))};
    co_return all;
}

// ---- verify-pin -------------------------------------------------------------------

// The verdict rule of verifyPin: `success` first, else the four PIN answers.
inline constexpr mod_grpc::GoErrorRule kPinAnswers = mod_grpc::go_error::map_only({103, 104, 105, 106});

// The span of the verify call: "g_verify_global_pin", or the package's own
// `kVerifyCallSpan`.
template <class P>
constexpr std::string_view verify_call_span() {
    if constexpr (requires { P::kVerifyCallSpan; }) {
        return P::kVerifyCallSpan;
    } else {
        return "g_verify_global_pin";
    }
}

// `g_verify_global_pin`: one verifyPin call, with the PIN when there is one;
// the PIN copied into the message is wiped after the call.
template <class P>
boost::asio::awaitable<Result<bool>> verify_global_pin(const std::string& target, const std::string& reader_id,
                                                       const core::SecretString* pin) {
    log::Span span(P::kTarget, verify_call_span<P>());
    using Method = std::remove_cvref_t<decltype(P::M::verifyPin)>;
    using Reply = typename Method::Reply;
    RequestOf<Method> request;
    request.mutable_reader_id()->set_value(reader_id);
    if (pin != nullptr) request.mutable_pin()->set_value(std::string(pin->view()));
    constexpr mod_grpc::GoErrorRule rule = mod_grpc::go_error::judged_by<&Reply::has_success>(kPinAnswers);
    auto calling = mod_grpc::card_call(target, P::M::verifyPin, request, VRKError::SandboxConnectionError, rule);
    auto reply = co_await std::move(calling);
    if (request.has_pin()) {
        std::string* text = request.mutable_pin()->mutable_value();
        OPENSSL_cleanse(text->data(), text->size());
    }
    if (!reply) co_return reply.error();
    co_return reply->success().value();
}

// The PIN choice's input from a prepared verify-pin body (no cached PIN).
frames::PinChoiceInput verify_choice_input(gen_api::VerifyPinRequest& request, const CardCall& card);

// verify-pin: the body's PIN always decrypted (one that does not decrypt is
// absent); PIN pad, body, else the dialog unless `osDialog` is false
// (InvalidInput); then verifyPin. Never touches the bulk-PIN cache.
template <class P>
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(const CardCall& card,
                                                                           Json<gen_api::VerifyPinRequest> body) {
    auto preparing = frames::prepare_pin(std::move(body.value), false, card.ctx.app.user_folder);
    gen_api::VerifyPinRequest request = co_await std::move(preparing);
    log::Span span(P::kTarget, "verify_pin_helper");
    frames::PinChoiceInput input = verify_choice_input(request, card);
    if (request.pin) OPENSSL_cleanse(request.pin->data(), request.pin->size());
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{true, false});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    const core::SecretString* pin = chosen->pin ? &*chosen->pin : nullptr;
    auto verifying = verify_global_pin<P>(card.target, card.reader_id, pin);
    Result<bool> verified = co_await std::move(verifying);
    if (!verified) co_return verified.error();
    co_return commons::VerifyPinResponse{*verified};
}

}  // namespace vrk::modules::payment
