/*
 * Serves token requests over PKCS#11, with a constant descriptor supplying what differs between
 * modules: library paths, algorithm names, certificate kinds and rules. Operations that need the
 * token go through open_pkcs11_token, which loads the library, looks the reader up and matches it
 * to a slot; a certificate is then read or chosen, the PIN prepared and the helper called. Signing
 * and validation are packed into step objects whose look_up and sign methods are given to
 * detail::bulk_pin_sign, while the other operations run their steps in line. The first failing
 * step ends a request with its error, and the operations that count usage in line do so last, so a
 * failed one is not counted. Values pass from step to step by move, so the order of the steps
 * matters.
 */
#include "modules/frames/pkcs11_frame.hpp"

#include <algorithm>
#include <utility>

#include "commons/utils/algorithm_name.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/pool_job.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"
#include "gen_api/response.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/pkcs11_pin.hpp"
#include "modules/frames/sign_core.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_pkcs11/pkcs11_certificates.hpp"
#include "modules/mod_readers/readers.hpp"
#include "security/device_keys.hpp"

namespace vrk::modules::frames {

namespace {

using gen_api::PlatformKind;

// "Cached pin: true|false" at INFO; a PKCS#11 token always checks its PIN.
constexpr SignOptions kTokenSigning{.cached_pin_level = log::Level::Info};

// A forward slash separates on every platform; a backslash does so only on Windows and is an
// ordinary character elsewhere.
bool is_separator(char c, PlatformKind kind) { return c == '/' || (kind == PlatformKind::Windows && c == '\\'); }

// The drive ("C:") a Windows path begins with, if any.
std::string_view drive_of(std::string_view path) {
    // Only the colon in second place is tested, so "C:" and "C:\Lib" both give "C:", and a text
    // shorter than two characters gives an empty view. The result points into the caller's text
    // and must not outlive it.
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return {};
}

// Builds one default path, or nullopt when the descriptor has no pieces for it. The early return
// matters: joining no pieces would still give a path made of the dot and the extension, such as
// ".dylib".
std::optional<std::filesystem::path> default_library(const Pkcs11Descriptor& module,
                                                     std::span<const std::string_view> pieces,
                                                     std::string_view span_name, std::string_view label,
                                                     std::string_view extension, PlatformKind kind) {
    log::Span span(module.target, span_name);
    if (pieces.empty()) return std::nullopt;
    std::string path = join_library_path(pieces, extension, kind);
    // The level is tested first so that the quoted text is built only when the line will be
    // logged.
    if (log::enabled(module.target, log::Level::Debug))
        log::event(module.target, log::Level::Debug, std::string(label) + log::quoted(path));
    return std::filesystem::path(std::move(path));
}

// The opened token travels with the id of the certificate chosen on it, so the later PIN and
// signing steps use the same token that the choice was made on.
struct Certificate {
    Pkcs11Token token;
    std::optional<std::string> id;
};

// The certificate a signature uses: the request's "id" (reader_get_certificate),
// else the last of the token's non-repudiation certificates.
boost::asio::awaitable<Result<std::optional<std::string>>> choose_certificate(Pkcs11Token& token,
                                                                              std::optional<std::string> id) {
    // An id in the request is binding: when no certificate has it, the answer is
    // CertificateNotFoundError, with no fall back to the non-repudiation choice below.
    if (id) {
        auto reading = mod_pkcs11::reader_get_certificate(token, std::move(*id));
        auto found = co_await std::move(reading);
        // Two layers are unwrapped here: the outer result tells whether the read worked, the inner
        // optional whether a certificate was found.
        if (!found) co_return found.error();
        if (!*found) co_return VRKError::CertificateNotFoundError;
        co_return std::move((*found)->id);
    }
    auto listing = mod_pkcs11::reader_get_certificates(token);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error();
    auto picked = mod_pkcs11::h_get_certificate_non_rep(*listed);
    if (!picked) co_return picked.error();
    // A missing list and an empty one answer alike. The test for empty also keeps back() below
    // from being called on an empty list, which would be undefined.
    if (!*picked || (*picked)->empty()) co_return VRKError::CertificateNotFoundError;
    co_return std::move((*picked)->back().id);
}

// The token prologue, then the certificate a signature or a validation uses.
boost::asio::awaitable<Result<Certificate>> open_with_certificate(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                                  std::string reader_id,
                                                                  std::optional<std::string> id) {
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id), VRKError::PKCS11ReaderException);
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    auto choosing = choose_certificate(*token, std::move(id));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    // The token is moved only now, because choose_certificate worked on it by reference until its
    // await finished.
    co_return Certificate{std::move(*token), std::move(*chosen)};
}

// A PKCS#11 module's part of a request on the bulk-PIN core (see sign_core.hpp):
// the token prologue and the certificate; the step itself is the caller's.
template <class Request>
struct TokenStep : detail::SigningRequest<Pkcs11Descriptor, Request> {
    using Found = Certificate;

    // Moves the id out of the stored request, so request.id is not to be read after this. The sign
    // methods write the id of the certificate found back into the prepared request. The this-> is
    // needed because the members come from a base that depends on the template parameter.
    boost::asio::awaitable<Result<Certificate>> look_up() {
        return open_with_certificate(this->module, this->ctx, this->reader_id, std::move(this->request.id));
    }
};

// A signature: the data by the descriptor's rule, the PIN, sign_helper.
struct TokenSigning : TokenStep<gen_api::SignRequest> {
    // Set by pkcs11_sign after construction; false means the request's data goes on as it was
    // sent.
    bool digest_first = false;

    boost::asio::awaitable<PinOutcome<std::string>> sign(Certificate& found,
                                                         std::optional<core::SecretString> cached_pin) {
        // This must come before prepare_pin, which takes the request by move. Data that is not
        // base64 ends the step here with the cached PIN left as it was, before a PIN is prepared
        // or the token asked to sign.
        if (digest_first) {
            std::optional<std::string> bytes = base64::decode(request.data);
            if (!bytes) co_return PinOutcome<std::string>{VRKError::DecodingError, CacheUpdate::leave()};
            // The decoded bytes are digested and the result is stored as base64 again, so
            // sign_helper gets its data in the same field and encoding as for a plain sign.
            request.data = security::base64_encode_and_digest_data(raw_digest_name(request.algorithm), *bytes);
        }
        auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
        gen_api::SignRequest prepared = co_await std::move(preparing);
        // Puts back the id that look_up moved out, and fills it in when the request named none, so
        // the signature uses the certificate that was found.
        prepared.id = found.id;
        // The token is lent by reference: it stays owned by the Certificate of the caller, which
        // has to live until this await ends.
        auto signing = sign_helper(std::move(prepared), found.token, ctx.app, std::move(cached_pin), bulk);
        co_return co_await std::move(signing);
    }
};

// A validation: the PIN, then validate_signature_helper ("hash" and "signedHash"
// as sent; the token verifies the signature over the bytes of the hash text).
struct TokenValidation : TokenStep<gen_api::ValidateSignatureRequest> {
    // Bears the name sign, like the step in TokenSigning, so that the same bulk-PIN core can drive
    // both; here the outcome is a bool instead of a signature text.
    boost::asio::awaitable<PinOutcome<bool>> sign(Certificate& found, std::optional<core::SecretString> cached_pin) {
        auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
        gen_api::ValidateSignatureRequest prepared = co_await std::move(preparing);
        prepared.id = found.id;
        auto validating =
            validate_signature_helper(std::move(prepared), found.token, ctx.app, std::move(cached_pin), bulk);
        co_return co_await std::move(validating);
    }
};

Result<void> check_algorithm(const Pkcs11Descriptor& module, std::string_view algorithm) {
    // The descriptor holds views, so the names are copied into the owned strings that make up the
    // list handed to validate_algorithm.
    const std::vector<std::string> allowed(module.algorithms.begin(), module.algorithms.end());
    return commons::utils::validate_algorithm(algorithm, allowed);
}

// The declared rules of a module that has them: the reader id, then the body.
template <class Body>
bool rules_pass(const Pkcs11Descriptor& module, const std::string& reader_id, const Body& body) {
    // Without declared rules everything passes here. With them the reader id is tested first, and
    // a bad one leaves the body untested; callers answer InvalidInput in both cases.
    if (!module.declared_rules) return true;
    return gen_api::validate(gen_api::ReaderIdSelector{reader_id}).passed() && gen_api::validate(body).passed();
}

}  // namespace

// Adds the pieces from left to right. On macOS {"/usr", "local", "lib", "libeToken"} with "dylib"
// grows from "/usr" to "/usr/local", "/usr/local/lib" and "/usr/local/lib/libeToken", then ends as
// "/usr/local/lib/libeToken.dylib".
std::string join_library_path(std::span<const std::string_view> pieces, std::string_view extension,
                              PlatformKind kind) {
    const char separator = kind == PlatformKind::Windows ? '\\' : '/';
    std::string path;
    for (std::string_view piece : pieces) {
        // The drive test comes before the root test, since a piece with its own drive drops
        // everything gathered so far, the earlier drive included.
        if (kind == PlatformKind::Windows && !drive_of(piece).empty()) {
            path = piece;
        } else if (!piece.empty() && is_separator(piece.front(), kind)) {
            // On Windows "C:\A" followed by "\B" gives "C:\B"; elsewhere "/a" followed by "/b"
            // gives "/b". The drive is a view into path, so it is copied into a new string before
            // path is assigned.
            path = std::string(kind == PlatformKind::Windows ? drive_of(path) : std::string_view()) +
                   std::string(piece);
        } else if (path.empty() || is_separator(path.back(), kind)) {
            // The test for an empty path comes first because back() needs at least one character;
            // it also keeps a relative first piece from gaining a leading separator.
            path += piece;
        } else {
            path += separator;
            path += piece;
        }
    }
    path += '.';
    path += extension;
    return path;
}

// Both the macOS and the Windows default are built whatever the platform, each joined by the rules
// of the running one: on macOS the Windows pieces are joined with "/". The Linux path is not set
// here.
mod_pkcs11::LibraryPaths get_oss_paths(const Pkcs11Descriptor& module, PlatformKind kind) {
    log::Span span(module.target, "get_oss_paths");
    mod_pkcs11::LibraryPaths paths;
    paths.macos_path =
        default_library(module, module.macos_pieces.view(), "get_macos_path", module.macos_label, "dylib", kind);
    paths.win_path = default_library(module, module.win_pieces.view(), "get_win_path", "Win path: ", "dll", kind);
    // The span's scope is this if statement alone, so it opens and closes at once with nothing
    // inside it.
    if (module.linux_span) log::Span linux_span(module.target, "get_linux_path");
    return paths;
}

commons::ModuleDescription module_description(const Pkcs11Descriptor& module) {
    return {std::string(module.name), module.is_hashed_by_token};
}

// Folds case only for the three exact names: "Sha256" becomes "SHA256", matches, and returns as
// "sha256". A name such as "SHA-256" does not match and is returned with its spelling untouched.
std::string raw_digest_name(std::string_view algorithm) {
    std::string upper(algorithm);
    // Only a to z are changed, whatever the locale, and other bytes stay as they are.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    if (upper == "SHA256" || upper == "SHA384" || upper == "SHA512") return unicode::to_lower(upper);
    return std::string(algorithm);
}

// Opens the library, then runs two things side by side: the slot listing and the reader lookup.
// Both results are needed before open_token can match a slot to the reader's name. The caller
// chooses in no_slot which error a missing match gives, as the routes differ in it.
boost::asio::awaitable<Result<Pkcs11Token>> open_pkcs11_token(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                              std::string reader_id, VRKError no_slot) {
    const auto paths = get_oss_paths(module, ctx.app.platform);
    auto loading = mod_pkcs11::init_pkcs11(*ctx.app.shared, paths, ctx.app.platform);
    auto context = co_await std::move(loading);
    if (!context) co_return context.error();
    // The library lists its slots on the pool while the reader is looked up.
    core::PoolJob<mod_pkcs11::SlotListing> listing = mod_pkcs11::list_slots_ahead(*context);
    auto looking = mod_readers::get_reader(ctx.app.app_state->grpc_url, std::move(reader_id));
    auto reader = co_await std::move(looking);
    // When the lookup fails its error is the answer, and the outcome of the slot listing is not
    // asked for.
    if (!reader) co_return reader.error();
    auto waiting = listing.outcome();
    mod_pkcs11::SlotListing listed = co_await std::move(waiting);
    // The listing was started on this context, so the context is moved away only after the
    // listing's outcome has been awaited.
    auto matching = mod_pkcs11::open_token(std::move(*context), reader->name, std::move(listed), no_slot);
    co_return co_await std::move(matching);
}

boost::asio::awaitable<Result<commons::ModuleInfo>> pkcs11_token_info(const Pkcs11Descriptor& module,
                                                                     gen_api::Ctx& ctx, std::string reader_id) {
    // Passes no no_slot, so a reader without a matching slot answers with the declared default,
    // ReaderNotFound.
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id));
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    auto reading = mod_pkcs11::reader_get_token_info(*token, module_description(module));
    co_return co_await std::move(reading);
}

namespace {

// Picks from a listing already read and does not go back to the token, so read_all_certs can call
// it once per kind on the same list.
Result<mod_pkcs11::CertificateReplies> select_kind(CertificateKind kind,
                                                   const std::optional<mod_pkcs11::CertificateList>& listed) {
    switch (kind) {
        case CertificateKind::authentication: return mod_pkcs11::h_get_certificate_auth(listed);
        case CertificateKind::non_repudiation: return mod_pkcs11::h_get_certificate_non_rep(listed);
        case CertificateKind::root: return mod_pkcs11::h_get_certificate_root(listed);
        case CertificateKind::intermediate: return mod_pkcs11::h_get_certificate_inter(listed);
    }
    // Reached only with a value outside the four named kinds. With no default case, a compiler
    // that checks enum switches can point out a kind added later.
    return VRKError::CertificateNotFoundError;
}

// The token's certificate objects, read once.
boost::asio::awaitable<Result<std::optional<mod_pkcs11::CertificateList>>> list_certificates(
    const Pkcs11Descriptor& module, gen_api::Ctx& ctx, std::string reader_id, VRKError no_slot) {
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id), no_slot);
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    // The token belongs to this coroutine and ends with it; callers get only the list.
    auto listing = mod_pkcs11::reader_get_certificates(*token);
    co_return co_await std::move(listing);
}

// Called after the answer is ready. Its callers return its error in place of that answer, so a
// read whose count fails is reported as failed.
boost::asio::awaitable<Result<void>> count_read(const Pkcs11Descriptor& module, gen_api::Ctx& ctx) {
    auto counting = count_use(Counted::read, ctx.request, std::string(module.name), ctx.app.user_folder);
    co_return co_await std::move(counting);
}

// The certificate-list word of a kind.
std::string_view filter_word(CertificateKind kind) {
    // These words are compared exactly, case included, with the entries of the request's filter.
    switch (kind) {
        case CertificateKind::authentication: return "authenticationCertificate";
        case CertificateKind::non_repudiation: return "nonRepudiationCertificate";
        case CertificateKind::root: return "rootCertificate";
        case CertificateKind::intermediate: return "intermediateCertificate";
    }
    return {};
}

// Returns a reference into reply for the caller to assign through, so reply must outlive its use.
// The intermediate kind leaves the switch by break and shares the final return, which gives every
// path a value.
std::optional<commons::CertificatesResponse>& slot_of(commons::AllCertificatesResponse& reply,
                                                      CertificateKind kind) {
    switch (kind) {
        case CertificateKind::authentication: return reply.authentication_certificate;
        case CertificateKind::non_repudiation: return reply.non_repudiation_certificate;
        case CertificateKind::root: return reply.root_certificate;
        case CertificateKind::intermediate: break;
    }
    return reply.intermediate_certificates;
}

}  // namespace

boost::asio::awaitable<Result<commons::CertificatesResponse>> pkcs11_certificates(const Pkcs11Descriptor& module,
                                                                                  gen_api::Ctx& ctx,
                                                                                  std::string reader_id,
                                                                                  CertificateKind kind) {
    auto listing = list_certificates(module, ctx, std::move(reader_id), VRKError::PKCS11Exception);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error();
    auto picked = select_kind(kind, *listed);
    // A failed choice returns before the count, so only reads that produced an answer are counted.
    if (!picked) co_return picked.error();
    auto counting = count_read(module, ctx);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();
    co_return commons::CertificatesResponse{std::move(*picked)};
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> read_all_certs(
    const Pkcs11Descriptor& module, gen_api::Ctx& ctx, std::string reader_id,
    std::optional<std::vector<std::string>> filter) {
    auto listing = list_certificates(module, ctx, std::move(reader_id), VRKError::ReaderNotFound);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error();
    commons::AllCertificatesResponse reply;
    // Fixes the order in which kinds are tried, and so which kind's error is answered when more
    // than one would fail.
    constexpr CertificateKind kOrder[] = {CertificateKind::authentication, CertificateKind::non_repudiation,
                                          CertificateKind::root, CertificateKind::intermediate};
    for (CertificateKind kind : kOrder) {
        // A kind the module does not serve is skipped without an error, even when the filter names
        // it. With kSignerKinds and the filter {"rootCertificate"}, nothing is chosen: the reply
        // stays empty, yet the read is counted.
        if (!serves(module, kind)) continue;
        // No filter lets every served kind through, whereas a filter that is present but empty
        // lets none through.
        if (filter && std::find(filter->begin(), filter->end(), filter_word(kind)) == filter->end()) continue;
        auto picked = select_kind(kind, *listed);
        // One failing kind ends the whole request: kinds already placed in reply are dropped and
        // no count is made.
        if (!picked) co_return picked.error();
        slot_of(reply, kind) = commons::CertificatesResponse{std::move(*picked)};
    }
    auto counting = count_read(module, ctx);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();
    co_return reply;
}

boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms(
    const Pkcs11Descriptor& module, gen_api::Ctx& ctx, std::string reader_id) {
    // The log line is the only use made of the reader id; it is not looked up, so an unknown
    // reader gets the same answer.
    if (module.logs_using_reader)
        log::event(module.target, log::Level::Info, "using reader:" + core::logged_page_text(reader_id));
    std::vector<std::string> names(module.algorithms.begin(), module.algorithms.end());
    auto counting = count_read(module, ctx);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();
    co_return commons::AlgorithmReferencesResponse{std::move(names)};
}

boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_sign(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                         std::string reader_id, gen_api::SignRequest request,
                                                         std::optional<bool> bulk, bool raw) {
    log::Span span(module.target, "post_sign_handler");
    // Both checks run before the core, so a refused request neither waits for the bulk-PIN lock
    // nor loads the library. The algorithm is tested first and decides the error when both would
    // fail.
    if (auto checked = check_algorithm(module, request.algorithm); !checked) co_return checked.error();
    if (!rules_pass(module, reader_id, request)) co_return VRKError::InvalidInput;
    // Each inner pair of braces fills one base: TokenStep, then the SigningRequest with the five
    // values. The reader id and the request are moved in, so the checks above have to come first.
    TokenSigning signing{{{ctx, module, std::move(reader_id), std::move(request), bulk}}};
    // Both conditions are needed: the plain sign row does not digest, and with the as_sign rule
    // the raw row behaves like it.
    signing.digest_first = raw && module.sign_raw == SignRawRule::digest_first;
    auto core = detail::bulk_pin_sign(ctx, signing, bulk, kTokenSigning);
    co_return co_await std::move(core);
}

boost::asio::awaitable<Result<commons::VerifyPinResponse>> pkcs11_verify_pin(const Pkcs11Descriptor& module,
                                                                             gen_api::Ctx& ctx, std::string reader_id,
                                                                             gen_api::VerifyPinRequest request) {
    // Tested while reader_id and request are still whole; both are moved from further down.
    if (!rules_pass(module, reader_id, request)) co_return VRKError::InvalidInput;
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id), VRKError::PKCS11Exception);
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::VerifyPinRequest prepared = co_await std::move(preparing);
    auto verifying = verify_pin_helper(std::move(prepared), *token, ctx.app);
    auto verified = co_await std::move(verifying);
    // A PIN that was not accepted returns here, so only successful checks reach the VERIFY_PIN
    // count.
    if (!verified) co_return verified.error();
    auto counting = count_use(Counted::verify_pin, ctx.request, std::string(module.name), ctx.app.user_folder);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();
    co_return commons::VerifyPinResponse{*verified};
}

boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_validate(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                             std::string reader_id,
                                                             gen_api::ValidateSignatureRequest request,
                                                             std::optional<bool> bulk) {
    // Only the algorithm is checked here; rules_pass is not called, so a module's declared rules
    // do not apply to this row.
    if (auto checked = check_algorithm(module, request.algorithm); !checked) co_return checked.error();
    TokenValidation validation{{{ctx, module, std::move(reader_id), std::move(request), bulk}}};
    auto core = detail::bulk_pin_sign(ctx, validation, bulk, kTokenSigning);
    co_return co_await std::move(core);
}

boost::asio::awaitable<Result<commons::DataResponse>> pkcs11_authenticate(const Pkcs11Descriptor& module,
                                                                          gen_api::Ctx& ctx, std::string reader_id,
                                                                          gen_api::AuthenticationRequest request) {
    if (auto checked = check_algorithm(module, request.algorithm); !checked) co_return checked.error();
    if (!rules_pass(module, reader_id, request)) co_return VRKError::InvalidInput;
    // Takes the id out of the request, which is why rules_pass has to see the body before this
    // line. The chosen id is put into the prepared request below.
    auto opening = open_with_certificate(module, ctx, std::move(reader_id), std::move(request.id));
    auto found = co_await std::move(opening);
    if (!found) co_return found.error();
    // The certificate is settled before the PIN is prepared, so an unknown reader or a missing
    // certificate fails without reaching the PIN steps.
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::AuthenticationRequest prepared = co_await std::move(preparing);
    prepared.id = found->id;
    auto authenticating = auth_helper(std::move(prepared), found->token, ctx.app);
    auto signature = co_await std::move(authenticating);
    if (!signature) co_return signature.error();
    auto counting = count_use(Counted::authenticate, ctx.request, std::string(module.name), ctx.app.user_folder);
    auto counted = co_await std::move(counting);
    // The token has already signed by now; if the count fails, the signature is discarded and the
    // caller gets the count's error.
    if (!counted) co_return counted.error();
    co_return commons::DataResponse{std::move(*signature)};
}

}  // namespace vrk::modules::frames
