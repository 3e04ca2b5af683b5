// The payment-card shape, shared by the EMV and the Crelan modules: the card
// steps of the read routes, written once over a module's descriptor as the
// card steps read it (frames::CardTraits: name, log target, whether the lookup
// runs in a span of its own) and its typed card methods (the reader lookup is
// the module descriptor's, verify-pin frames/verify_pin.hpp):
//
//     inline constexpr frames::CardModule kEmvModule{.name = "emv", .target = "vrk_api::modules::mod_emv::emv", ...};
//     struct Emv : frames::CardTraits<kEmvModule> {
//         using M = mod_grpc::methods::emv::G_Emv_Service;   // M::readData, ...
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
#include "modules/frames/card_read.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/open_card.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_emv/payment_replies.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace vrk::modules::payment {

using frames::CardCall;
using gen_api::FilterQuery;
using gen_api::Json;
using gen_api::Path;
using gen_api::Query;
using gen_api::ReaderIdAndAidSelector;

// The line of the single-certificate rows: "using reader:<id> with ATR:<atr> and AID:<aid>".
inline void log_reader_and_aid(std::string_view target, std::string_view reader_id, std::string_view atr,
                               const Path<ReaderIdAndAidSelector>& path) {
    log::event(target, log::Level::Info,
               "using reader:" + core::logged_page_text(reader_id) + " with ATR:" + std::string(atr) +
                   " and AID:" + core::logged_page_text(path.value.aid));
}

// ---- card calls ------------------------------------------------------------------

// The request of the certificate reads: the reader id and the AID.
struct AidRequest {
    template <class Request>
    static Result<Request> make(const std::string& reader_id, const std::string& aid) {
        Request request;
        request.mutable_reader_id()->set_value(reader_id);
        request.mutable_aid()->set_value(aid);
        return request;
    }
};

// The reads, card-call rows (frames/card_read.hpp): a failed call is
// SandboxConnectionError, the GoError ignored.
template <class P>
inline constexpr frames::CardRead kReadData{P::kTarget, "g_read_data", P::M::readData, frames::reader_request,
                                            [](const auto& reply) { return to_emv_applications(reply); }};
template <class P>
inline constexpr frames::CardRead kReadApplicationData{
    P::kTarget, "g_read_application_data", P::M::readApplicationData, frames::reader_request,
    [](const auto& reply) { return to_emv_application_data(reply); }};
template <class P>
inline constexpr frames::CardRead kReadIssuerCert{P::kTarget, "g_read_issuer_cert", P::M::readIssuerCertificate,
                                                  AidRequest{},
                                                  [](const auto& reply) { return to_emv_cert(reply); }};
template <class P>
inline constexpr frames::CardRead kReadIccCert{P::kTarget, "g_read_icc_cert", P::M::readICCCertificate, AidRequest{},
                                               [](const auto& reply) { return to_emv_cert(reply); }};

// ---- the read steps --------------------------------------------------------------

// data: the card's payment applications.
template <class P>
inline constexpr auto data_step = &frames::read_step<kReadData<P>>;

// application-data.
template <class P>
inline constexpr auto application_data_step = &frames::read_step<kReadApplicationData<P>>;

inline commons::CertificatesResponse one_certificate(commons::EmvCertificate cert) {
    return commons::CertificatesResponse{
        commons::single_certificate_list(commons::to_payment_certificate(std::move(cert)))};
}

// issuer-cert: a list of the one issuer public-key certificate.
template <class P>
boost::asio::awaitable<Result<commons::CertificatesResponse>> issuer_cert_step(
    const CardCall& card, Path<ReaderIdAndAidSelector> path) {
    auto reading = frames::card_read<kReadIssuerCert<P>>(card.target, card.reader_id, path.value.aid);
    auto cert = co_await std::move(reading);
    if (!cert) co_return cert.error();
    co_return one_certificate(std::move(*cert));
}

// icc-cert: a list of the one ICC public-key certificate.
template <class P>
boost::asio::awaitable<Result<commons::CertificatesResponse>> icc_cert_step(const CardCall& card,
                                                                            Path<ReaderIdAndAidSelector> path) {
    auto reading = frames::card_read<kReadIccCert<P>>(card.target, card.reader_id, path.value.aid);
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
        auto reading = frames::card_read<kReadIssuerCert<P>>(card.target, card.reader_id, path.value.aid);
        auto cert = co_await std::move(reading);
        if (!cert) co_return cert.error();
        issuer = commons::to_payment_certificate(std::move(*cert));
    }
    if (choice.icc) {
        auto reading = frames::card_read<kReadIccCert<P>>(card.target, card.reader_id, path.value.aid);
        auto cert = co_await std::move(reading);
        if (!cert) co_return cert.error();
        icc = commons::to_payment_certificate(std::move(*cert));
    }
    commons::AllCertificatesResponse all;
    all.issuer_public_certificate = commons::CertificatesResponse{commons::optional_certificate_list(std::move(issuer))};
    all.icc_public_certificate = commons::CertificatesResponse{commons::optional_certificate_list(std::move(icc))};
    co_return all;
}

}  // namespace vrk::modules::payment
