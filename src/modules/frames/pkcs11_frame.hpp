// The PKCS#11 module frame: a vendor token module is a descriptor; its rows
// (pkcs11_rows) are the same for every vendor, made by the token route builder
// (token_route_set.hpp) with the standard rows' methods, paths and names.
//
// Every token row runs the token prologue (open_pkcs11_token): the library
// (get_oss_paths, then init_pkcs11: the stored path over the descriptor's
// default), the reader looked up by its id through the card-access service,
// the slot whose description is the reader's name. The operations that log
// in take the slot's lock for their session alone (Pkcs11Token below). Every
// PKCS#11 call runs on the blocking pool. A signing row takes the bulk-PIN
// lock before all of it (bulk-PIN lock first, slot lock second). Where
// vendors differ, the descriptor says so.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/async_mutex.hpp"
#include "core/log.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/frames/token_signing.hpp"
#include "modules/mod_pkcs11/pkcs11_token.hpp"

namespace vrk::modules::frames {

// The kinds of certificate a token's certificates are picked by (key usage).
enum class CertificateKind { authentication, non_repudiation, root, intermediate };

// What sign_raw does with the page's data.
enum class SignRawRule {
    // Strict base64 (DecodingError before any PIN), then the digest the
    // algorithm names; the token signs the digest under the same algorithm.
    digest_first,
    // Exactly what sign does.
    as_sign,
};

// The pieces of a default library's path, written in place:
// {"/usr", "local", "lib", "libeToken"}.
class LibraryPieces {
public:
    constexpr LibraryPieces() = default;
    template <class... Piece>
        requires(sizeof...(Piece) > 0 && sizeof...(Piece) <= 8 &&
                 (std::is_convertible_v<Piece, std::string_view> && ...))
    constexpr LibraryPieces(Piece... pieces) : pieces_{std::string_view(pieces)...}, count_(sizeof...(Piece)) {}

    constexpr std::span<const std::string_view> view() const { return {pieces_.data(), count_}; }

private:
    std::array<std::string_view, 8> pieces_{};
    std::size_t count_ = 0;
};

struct Pkcs11Descriptor {
    // The module name: its routes' segment, the token information's module
    // name and the name its usage counters carry.
    std::string_view name;
    // The log target of its handlers.
    std::string_view target;
    // Reported in the token information's module record.
    bool is_hashed_by_token = false;
    // The default libraries: pieces joined by the running platform's path
    // rules, then the extension "dylib" / "dll"; no pieces: no default.
    LibraryPieces macos_pieces{};
    // The text before the macOS path in its DEBUG line.
    std::string_view macos_label = "MacOS path: ";
    LibraryPieces win_pieces{};
    // Whether get_oss_paths opens the (empty) span get_linux_path; there is
    // never a Linux default.
    bool linux_span = false;
    // The algorithm names supported-algorithms answers and the signing rows
    // accept (a name not listed passes unless it is blank).
    std::span<const std::string_view> algorithms{};
    // The kinds the certificate reads and the certificate list serve; the
    // others' single reads answer NotSupported.
    std::span<const CertificateKind> kinds{};
    // The declared input rules: reader id 1 to 10000 characters (all-data,
    // issuer-cert, verify-pin, the signing rows, authenticate; not validate),
    // then the body's rules.
    bool declared_rules = false;
    // supported-algorithms logs INFO "using reader:<id>".
    bool logs_using_reader = false;
    SignRawRule sign_raw = SignRawRule::digest_first;
    // Whether the token checks signatures (validate). Without, the validate row
    // still reads its body (JsonError) and `bulk` (400), then logs INFO
    // "validate_signature unsupported" and answers NotSupported, leaving the
    // cached PIN alone, `bulk=false` included.
    bool validates = true;
};

// The values most vendors share.
inline constexpr std::string_view kSha2Algorithms[] = {"sha256", "sha384", "sha512"};
inline constexpr CertificateKind kAllKinds[] = {CertificateKind::authentication, CertificateKind::non_repudiation,
                                                CertificateKind::root, CertificateKind::intermediate};
inline constexpr CertificateKind kSignerKinds[] = {CertificateKind::authentication,
                                                   CertificateKind::non_repudiation};

constexpr bool serves(const Pkcs11Descriptor& module, CertificateKind kind) {
    return std::find(module.kinds.begin(), module.kinds.end(), kind) != module.kinds.end();
}
constexpr std::string_view log_target(const Pkcs11Descriptor& module) { return module.target; }

// The pieces joined as `kind` joins paths: Windows with "\" (a piece with a
// drive replaces the path, one with a root keeps only the drive), the others
// with "/" (a piece with a root replaces the path); no separator after one
// that ends the path already. Then "." and the extension.
std::string join_library_path(std::span<const std::string_view> pieces, std::string_view extension,
                              gen_api::PlatformKind kind);

// The module's default libraries, built and logged (DEBUG, quoted) on each call.
mod_pkcs11::LibraryPaths get_oss_paths(const Pkcs11Descriptor& module, gen_api::PlatformKind kind);
commons::ModuleDescription module_description(const Pkcs11Descriptor& module);

// A token ready for operations: its library and its slot. The operations that
// log in take the slot's lock themselves, for the session alone: the PIN
// choice (dialog included) and the usage count run outside it. A token call
// that finds the token or its slot gone is made again once on the library
// initialised afresh (mod_pkcs11::Pkcs11Token); no slot there is `no_slot`.
using mod_pkcs11::Pkcs11Token;

// The token prologue. Errors: init_pkcs11's; the reader lookup's (ReaderNotFound
// for an unknown id); `no_slot` when no slot matches the reader's name.
boost::asio::awaitable<Result<Pkcs11Token>> open_pkcs11_token(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                              std::string reader_id,
                                                              VRKError no_slot = VRKError::ReaderNotFound);

// The token information ({"module", "info", "infoType":"PKCS11"}); no counter.
boost::asio::awaitable<Result<commons::ModuleInfo>> pkcs11_token_info(const Pkcs11Descriptor& module,
                                                                     gen_api::Ctx& ctx, std::string reader_id);

// The token's certificates of one kind ({"certificates": [...]}, empty when
// none fits; CertificateNotFoundError when the token holds none), then one
// READ count. No slot: PKCS11Exception.
boost::asio::awaitable<Result<commons::CertificatesResponse>> pkcs11_certificates(const Pkcs11Descriptor& module,
                                                                                  gen_api::Ctx& ctx,
                                                                                  std::string reader_id,
                                                                                  CertificateKind kind);

// The certificate list: one listing, then each kind the module serves that
// `filter` names exactly (all of them without `filter`; the intermediate kind
// by "intermediateCertificate"), then one READ count (also when no kind was
// chosen). No slot: ReaderNotFound.
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> read_all_certs(
    const Pkcs11Descriptor& module, gen_api::Ctx& ctx, std::string reader_id,
    std::optional<std::vector<std::string>> filter);

// The module's algorithm names, one READ count; no token, no reader.
boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms(
    const Pkcs11Descriptor& module, gen_api::Ctx& ctx, std::string reader_id);

// The signing rows. In this order: the algorithm check (blank:
// InvalidAlgorithm); the declared rules (InvalidInput); then the bulk-PIN core
// (sign_core.hpp) with "Cached pin" at INFO: the prologue (no slot:
// PKCS11ReaderException), the certificate ("id" through reader_get_certificate,
// else the last non-repudiation certificate; none: CertificateNotFoundError),
// sign_raw's data by the descriptor's rule, the PIN preparation, sign_helper
// with the certificate's id, the cache, one SIGN count, {"data": signature}.
boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_sign(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                         std::string reader_id, gen_api::SignRequest request,
                                                         std::optional<bool> bulk, bool raw = false);

// verify-pin. In this order: the declared rules (InvalidInput, before any
// library load); the prologue (no slot: PKCS11Exception); the PIN preparation;
// verify_pin_helper (the body's PIN, else the dialog unless `osDialog` is false;
// a refused login answers by the token's flags); one VERIFY_PIN count;
// {"verified": true}. The bulk PIN is neither read nor written.
boost::asio::awaitable<Result<commons::VerifyPinResponse>> pkcs11_verify_pin(const Pkcs11Descriptor& module,
                                                                             gen_api::Ctx& ctx, std::string reader_id,
                                                                             gen_api::VerifyPinRequest request);

// validate: as the signing rows without declared rules, with
// validate_signature_helper as the step (the token verifies "signedHash", strict
// base64, over the bytes of the "hash" text; a signature that does not verify
// is an error) and {"valid": true} as the answer; one SIGN count.
boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_validate(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                             std::string reader_id,
                                                             gen_api::ValidateSignatureRequest request,
                                                             std::optional<bool> bulk);

// authenticate. In this order: the algorithm check; the declared rules; the
// prologue (no slot: PKCS11ReaderException); the certificate as the signing
// rows choose it; the PIN preparation; auth_helper (the body's PIN or the
// dialog, never the bulk PIN; no bulk-PIN lock; any failure of the token step
// PKCS11Exception); one AUTHENTICATE count; {"data": signature}.
boost::asio::awaitable<Result<commons::DataResponse>> pkcs11_authenticate(const Pkcs11Descriptor& module,
                                                                          gen_api::Ctx& ctx, std::string reader_id,
                                                                          gen_api::AuthenticationRequest request);

// The digest name sign_raw's data is digested by: the mechanism's name
// (SHA256, SHA384, SHA512 in any case) when the algorithm names one, so the
// digest and the token's hash agree; else the name as sent (map_algorithm).
std::string raw_digest_name(std::string_view algorithm);

namespace detail {

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<commons::ModuleInfo>> info_handler(gen_api::Ctx& ctx,
                                                                 gen_api::Path<gen_api::ReaderIdSelector> path) {
    auto reading = pkcs11_token_info(M, ctx, std::move(path.value.reader_id));
    co_return co_await std::move(reading);
}

template <const Pkcs11Descriptor& M, CertificateKind K>
boost::asio::awaitable<Result<commons::CertificatesResponse>> certificates_handler(
    gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path) {
    auto reading = pkcs11_certificates(M, ctx, std::move(path.value.reader_id), K);
    co_return co_await std::move(reading);
}

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_handler(
    gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path, gen_api::Query<gen_api::FilterQuery> query) {
    auto reading = read_all_certs(M, ctx, std::move(path.value.reader_id), std::move(query.value.filter));
    co_return co_await std::move(reading);
}

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> algorithms_handler(
    gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path) {
    auto answering = supported_algorithms(M, ctx, std::move(path.value.reader_id));
    co_return co_await std::move(answering);
}

template <const Pkcs11Descriptor& M, bool Raw>
boost::asio::awaitable<Result<gen_api::Raw>> sign_handler(gen_api::Ctx& ctx,
                                                          gen_api::Path<gen_api::ReaderIdSelector> path,
                                                          gen_api::Json<gen_api::SignRequest> body,
                                                          gen_api::Query<gen_api::BulkQuery> query) {
    auto signing =
        pkcs11_sign(M, ctx, std::move(path.value.reader_id), std::move(body.value), query.value.bulk, Raw);
    co_return co_await std::move(signing);
}

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_handler(
    gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path, gen_api::Json<gen_api::VerifyPinRequest> body) {
    auto verifying = pkcs11_verify_pin(M, ctx, std::move(path.value.reader_id), std::move(body.value));
    co_return co_await std::move(verifying);
}

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<gen_api::Raw>> validate_handler(gen_api::Ctx& ctx,
                                                              gen_api::Path<gen_api::ReaderIdSelector> path,
                                                              gen_api::Json<gen_api::ValidateSignatureRequest> body,
                                                              gen_api::Query<gen_api::BulkQuery> query) {
    auto validating = pkcs11_validate(M, ctx, std::move(path.value.reader_id), std::move(body.value), query.value.bulk);
    co_return co_await std::move(validating);
}

// all-data: the filter is read, then the unsupported read's answer.
template <const Pkcs11Descriptor& M, const std::string_view& Text>
boost::asio::awaitable<Result<void>> all_data_handler(gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path,
                                                      gen_api::Query<gen_api::FilterQuery>) {
    const UnsupportedRead unsupported{M.target, Text, M.declared_rules};
    auto answering = unsupported(ctx, std::move(path));
    co_return co_await std::move(answering);
}

template <const Pkcs11Descriptor& M, const std::string_view& Text>
boost::asio::awaitable<Result<void>> unsupported_validate_handler(gen_api::Ctx&,
                                                                  gen_api::Path<gen_api::ReaderIdSelector>,
                                                                  gen_api::Json<gen_api::ValidateSignatureRequest>,
                                                                  gen_api::Query<gen_api::BulkQuery>) {
    log::event(M.target, log::Level::Info, Text);
    co_return VRKError::NotSupported;
}

template <const Pkcs11Descriptor& M>
boost::asio::awaitable<Result<commons::DataResponse>> authenticate_handler(
    gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderIdSelector> path,
    gen_api::Json<gen_api::AuthenticationRequest> body) {
    auto authenticating = pkcs11_authenticate(M, ctx, std::move(path.value.reader_id), std::move(body.value));
    co_return co_await std::move(authenticating);
}

namespace texts {
inline constexpr std::string_view all_data = "read_all_data unsupported";
inline constexpr std::string_view address = "read_address unsupported";
inline constexpr std::string_view picture = "read_picture unsupported";
inline constexpr std::string_view biometric = "biometric unsupported";
inline constexpr std::string_view issuer = "read_issuer_cert unsupported";
inline constexpr std::string_view root = "read_root_cert unsupported";
inline constexpr std::string_view intermediate = "intermediate certificate unsupported";
inline constexpr std::string_view encryption = "encryption certificate unsupported";
inline constexpr std::string_view validate = "validate_signature unsupported";
}  // namespace texts

// A single-kind read: served when the module serves the kind, else
// NotSupported with its text.
template <const Pkcs11Descriptor& M, CertificateKind K, const std::string_view& Unsupported>
constexpr gen_api::HandlerFactory certificates_of() {
    if constexpr (serves(M, K)) {
        return &gen_api::detail::make_handler<&certificates_handler<M, K>>;
    } else {
        return unsupported_read_handler<M, Unsupported>;
    }
}

// The validate row's handler: the token's check, or NotSupported (see `validates`).
template <const Pkcs11Descriptor& M>
constexpr gen_api::HandlerFactory validate_of() {
    if constexpr (M.validates) {
        return &gen_api::detail::make_handler<&validate_handler<M>>;
    } else {
        return &gen_api::detail::make_handler<&unsupported_validate_handler<M, texts::validate>>;
    }
}

}  // namespace detail

// The rows of a PKCS#11 token module: every standard row but version.
template <const Pkcs11Descriptor& M>
inline constexpr TokenRows pkcs11_rows = [] {
    using CK = CertificateKind;
    namespace x = detail::texts;
    using gen_api::detail::make_handler;
    constexpr bool rules = M.declared_rules;
    constexpr RowStep unsupported = handler_row(&detail::make_unsupported_handler<void>);
    return TokenRows{
        .all_data = handler_row(&make_handler<&detail::all_data_handler<M, x::all_data>>),
        .address = handler_row(unsupported_read_handler<M, x::address>),
        .picture = handler_row(unsupported_read_handler<M, x::picture>),
        .biometric = handler_row(unsupported_read_handler<M, x::biometric>),
        .info = handler_row(&make_handler<&detail::info_handler<M>>),
        .reset_bulk_pin = handler_row(&make_handler<&reset_bulk_pin>),
        .authentication = handler_row(&make_handler<&detail::certificates_handler<M, CK::authentication>>),
        .non_repudiation = handler_row(&make_handler<&detail::certificates_handler<M, CK::non_repudiation>>),
        .issuer = handler_row(unsupported_read_handler<M, x::issuer, rules>),
        .root = handler_row(detail::certificates_of<M, CK::root, x::root>()),
        .intermediate = handler_row(detail::certificates_of<M, CK::intermediate, x::intermediate>()),
        .encryption = handler_row(unsupported_read_handler<M, x::encryption>),
        .cert_list = handler_row(&make_handler<&detail::all_certs_handler<M>>),
        .verify_pin = handler_row(&make_handler<&detail::verify_pin_handler<M>>),
        .sign = handler_row(&make_handler<&detail::sign_handler<M, false>>),
        .sign_raw = handler_row(&make_handler<&detail::sign_handler<M, true>>),
        .validate = handler_row(detail::validate_of<M>()),
        .authenticate = handler_row(&make_handler<&detail::authenticate_handler<M>>),
        .supported_algorithms = handler_row(&make_handler<&detail::algorithms_handler<M>>),
        .change_pin = unsupported,
        .reset_pin = unsupported,
        .pin_counter = unsupported,
    };
}();

// The routes of a PKCS#11 token module, in the standard order.
template <const Pkcs11Descriptor& M>
constexpr auto pkcs11_routes() {
    return token_routes<M, pkcs11_rows<M>>();
}

// The module of a descriptor's rows, inside "/v3".
constexpr gen_api::Module pkcs11_module(const Pkcs11Descriptor& module, std::span<const gen_api::Route> routes) {
    return gen_api::Module{module.name, module.target, gen_api::Mount::v3, routes};
}

}  // namespace vrk::modules::frames
