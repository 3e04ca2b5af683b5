#include "modules/frames/pkcs11_frame.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "ds/ds_utils.hpp"
#include "gen_api/response.hpp"
#include "modules/frames/pkcs11_pin.hpp"
#include "modules/frames/sign_core.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_pkcs11/pkcs11_certificates.hpp"
#include "modules/mod_readers/readers.hpp"

namespace vrk::modules::frames {

namespace {

std::optional<std::filesystem::path> path_of(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
}

// A PKCS#11 module's part of a signing request (see sign_core.hpp): the token
// prologue, then sign_helper on the token's slot.
struct TokenSigning : detail::SigningRequest<Pkcs11Descriptor> {
    using Found = Pkcs11Token;

    boost::asio::awaitable<Result<Pkcs11Token>> look_up() {
        auto opening = open_pkcs11_token(module, ctx, reader_id);
        co_return co_await std::move(opening);
    }

    boost::asio::awaitable<PinOutcome<std::string>> sign(Pkcs11Token& token,
                                                         std::optional<core::SecretString> cached_pin) {
        auto signing = sign_helper(std::move(request), token.context, token.slot, ctx.app, std::move(cached_pin), bulk);
        co_return co_await std::move(signing);
    }
};

}  // namespace

mod_pkcs11::LibraryPaths library_paths(const Pkcs11Descriptor& module) {
    return {path_of(module.macos_path), path_of(module.win_path), path_of(module.linux_path)};
}

commons::ModuleDescription module_description(const Pkcs11Descriptor& module) {
    return {std::string(module.name), module.is_hashed_by_token};
}

boost::asio::awaitable<Result<Pkcs11Token>> open_pkcs11_token(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                              std::string reader_id, VRKError no_slot) {
    const auto paths = library_paths(module);
    auto loading = mod_pkcs11::init_pkcs11(*ctx.app.shared, paths, ctx.app.platform);
    auto context = co_await std::move(loading);
    if (!context) co_return context.error();
    auto looking = mod_readers::get_reader(ctx.app.app_state->grpc_url, std::move(reader_id));
    auto reader = co_await std::move(looking);
    if (!reader) co_return reader.error();
    auto matching = mod_pkcs11::match_slot_for_reader(*context, reader->name);
    auto slot = co_await std::move(matching);
    if (!slot) co_return no_slot;
    auto locking = mod_pkcs11::lock_slot(*context, *slot);
    auto lock = co_await std::move(locking);
    co_return Pkcs11Token{std::move(*context), *slot, std::move(lock)};
}

boost::asio::awaitable<Result<commons::ModuleInfo>> pkcs11_token_info(const Pkcs11Descriptor& module,
                                                                     gen_api::Ctx& ctx, std::string reader_id) {
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id));
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    auto reading = mod_pkcs11::reader_get_token_info(token->context, module_description(module), token->slot);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> pkcs11_certificates(const Pkcs11Descriptor& module,
                                                                                  gen_api::Ctx& ctx,
                                                                                  std::string reader_id,
                                                                                  CertificateKind kind) {
    auto opening = open_pkcs11_token(module, ctx, std::move(reader_id));
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    auto listing = mod_pkcs11::reader_get_certificates(token->context, token->slot);
    auto listed = co_await std::move(listing);
    token->slot_lock.unlock();
    if (!listed) co_return listed.error();
    Result<mod_pkcs11::CertificateReplies> picked = VRKError::CertificateNotFoundError;
    switch (kind) {
        case CertificateKind::authentication: picked = mod_pkcs11::h_get_certificate_auth(*listed); break;
        case CertificateKind::non_repudiation: picked = mod_pkcs11::h_get_certificate_non_rep(*listed); break;
        case CertificateKind::root: picked = mod_pkcs11::h_get_certificate_root(*listed); break;
        case CertificateKind::intermediate: picked = mod_pkcs11::h_get_certificate_inter(*listed); break;
    }
    if (!picked) co_return picked.error();
    auto counting = ds::update_counters_read(ctx.request, std::string(module.name), ctx.app.user_folder);
    auto counted = co_await std::move(counting);
    if (!counted) co_return counted.error();
    co_return commons::CertificatesResponse{std::move(*picked)};
}

boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_sign(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                         std::string reader_id, gen_api::SignRequest request,
                                                         std::optional<bool> bulk) {
    if (std::find(module.algorithms.begin(), module.algorithms.end(), request.algorithm) == module.algorithms.end())
        co_return VRKError::InvalidInput;
    auto preparing = prepare_pin(std::move(request), ctx.app.app_state->insecure, ctx.app.user_folder);
    gen_api::SignRequest prepared = co_await std::move(preparing);

    TokenSigning signing{{ctx, module, std::move(reader_id), std::move(prepared), bulk}};
    auto core = detail::bulk_pin_sign(ctx, signing, bulk, kCardCheckedSigning);
    co_return co_await std::move(core);
}

}  // namespace vrk::modules::frames
