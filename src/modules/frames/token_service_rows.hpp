// The rows every token-service module (token_service.hpp: JCOP, Airbus,
// LuxTrust) serves, as one bundle the module amends. The module gives its
// traits (descriptor and typed methods) and its certificate reads, one entry
// per kind, in the order cert-list reads them:
//
//     inline constexpr std::tuple kReads{
//         frames::CertificateRead{frames::TokenCertificate::authentication, "g_read_authentication_certificate",
//                                 Jcop::M::readAuthenticationCertificate,
//                                 frames::token_service::to_single_certificate_list},
//         ...
//     };
//     constexpr frames::TokenRows kRows = frames::token_service_rows<Jcop, kReads>().amended({
//         .all_data = frames::unsupported_read("..."),
//         .order = kOrder,
//     });
//
// Each entry is a card-call row with the reader request (the kind's span name,
// method and conversion); it answers the kind's own route (counted as a read)
// unless it is `listed_only`, and cert-list reads every entry the filter
// selects, in the tuple's order, into the kind's member of the record.
//
// The bundle gives: info, reset-bulk-pin, the certificate rows, cert-list,
// verify-pin, sign and sign_raw (the bulk-PIN signing core with `O`),
// authenticate, supported-algorithms (route name "read_supported_alogrithms"),
// and change-pin, reset-pin and pin-counter as NotSupported once the body reads
// as a VerifyPinRequest. Every other row is the module's to give.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "commons/models.hpp"
#include "gen_api/requests.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/verify_pin.hpp"

namespace vrk::modules::frames {

// The certificate kinds a token-service module reads on their own.
enum class TokenCertificate { authentication, encryption, non_repudiation, root, issuer };

namespace detail {
// A kind's route, its cert-list filter name and its member of the record.
struct TokenCertificateRow {
    TokenRow row;
    std::string_view filter;
    std::optional<commons::CertificatesResponse> commons::AllCertificatesResponse::*member;
};
constexpr TokenCertificateRow token_certificate_row(TokenCertificate kind) {
    using All = commons::AllCertificatesResponse;
    switch (kind) {
        case TokenCertificate::authentication:
            return {TokenRow::authentication, "authenticationCertificate", &All::authentication_certificate};
        case TokenCertificate::encryption:
            return {TokenRow::encryption, "encryptionCertificate", &All::encryption_certificate};
        case TokenCertificate::non_repudiation:
            return {TokenRow::non_repudiation, "nonRepudiationCertificate", &All::non_repudiation_certificate};
        case TokenCertificate::root:
            return {TokenRow::root, "rootCertificate", &All::root_certificate};
        case TokenCertificate::issuer:
            return {TokenRow::issuer, "issuerCertificate", &All::issuer_certificate};
    }
    return {TokenRow::authentication, {}, nullptr};
}
}  // namespace detail

// One certificate read of a token-service module (see above).
template <class Method, class Convert>
struct CertificateRead {
    TokenCertificate kind;
    // The call's span name.
    std::string_view name;
    const Method& method;
    // `convert(const Reply&)` -> CertificatesResponse, or a Result of it.
    Convert convert;
    // Whether the kind has its own route; false: read by cert-list only.
    bool routed = true;
};
template <class Method, class Convert>
CertificateRead(TokenCertificate, std::string_view, const Method&, Convert) -> CertificateRead<Method, Convert>;

// The same read, served by cert-list only.
template <class Method, class Convert>
constexpr CertificateRead<Method, Convert> listed_only(CertificateRead<Method, Convert> read) {
    read.routed = false;
    return read;
}

namespace detail {

// The card-call row of the read `I` of `Reads`.
template <class P, const auto& Reads, std::size_t I>
inline constexpr CardRead kCertificateCall{P::kTarget, std::get<I>(Reads).name, std::get<I>(Reads).method,
                                           reader_request, std::get<I>(Reads).convert};

template <class P, const auto& Reads, std::size_t I>
constexpr ReadStepWith<commons::AllCertificatesResponse, CardCall> certificate_list_step() {
    constexpr TokenCertificateRow kind = token_certificate_row(std::get<I>(Reads).kind);
    return {{kind.filter}, &token_service::certificates_into<kCertificateCall<P, Reads, I>, kind.member>};
}

template <class P, const auto& Reads, std::size_t... I>
constexpr token_service::CertificateKinds<sizeof...(I)> certificate_list(std::index_sequence<I...>) {
    return {{certificate_list_step<P, Reads, I>()...}};
}

// cert-list's kinds: every read of `Reads`, in their order.
template <class P, const auto& Reads>
inline constexpr auto kCertificateList =
    certificate_list<P, Reads>(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Reads)>>>{});

template <class P, const auto& Reads, std::size_t... I>
constexpr void add_certificate_rows(TokenRows& rows, std::index_sequence<I...>) {
    ((std::get<I>(Reads).routed
          ? void(row_of(rows, token_certificate_row(std::get<I>(Reads).kind).row) =
                     read_row<kCertificateCall<P, Reads, I>>)
          : void()),
     ...);
}

}  // namespace detail

// The bundle (see above) of the module whose traits are `P`.
template <class P, const auto& Reads, const SignOptions& O = token_service::kCachedPinAtInfo>
constexpr TokenRows token_service_rows() {
    constexpr RowStep sign = sign_row<&token_service::sign_step<P>, O>;
    constexpr RowStep unsupported_pin = unsupported<gen_api::VerifyPinRequest>;
    TokenRows rows{
        .info = info_row,
        .reset_bulk_pin = reset_bulk_pin_row,
        .cert_list = card_row<Counted::read, &token_service::all_certs_step<detail::kCertificateList<P, Reads>>>,
        .verify_pin = card_row<Counted::verify_pin, &verify_pin_step<P>>,
        .sign = sign,
        .sign_raw = sign,
        .authenticate = card_row<Counted::authenticate, &token_service::authenticate_step<P>>,
        .supported_algorithms =
            read_row<token_service::kSupportedAlgorithms<P>>.named("read_supported_alogrithms"),
        .change_pin = unsupported_pin,
        .reset_pin = unsupported_pin,
        .pin_counter = unsupported_pin,
    };
    detail::add_certificate_rows<P, Reads>(
        rows, std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Reads)>>>{});
    return rows;
}

}  // namespace vrk::modules::frames
