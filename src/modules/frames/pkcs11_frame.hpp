// The PKCS#11 module frame: a vendor token module is a descriptor plus the
// routes it picks from here.
//
//   inline constexpr std::string_view kAlgorithms[] = {"sha256", "sha384", "sha512"};
//   inline constexpr Pkcs11Descriptor kVendor{"vendor", "vrk_api::modules::mod_vendor::vendor", false,
//                                             "/usr/local/lib/libvendor.dylib", "C:\\Windows\\System32\\vendor.dll",
//                                             {}, kAlgorithms};
//   constexpr gen_api::Route kRoutes[] = {
//       pkcs11_info_route<kVendor>("/modules/vendor/apps/token/readers/{reader_id}/info", "read_token_info"),
//       pkcs11_sign_route<kVendor>("/modules/vendor/apps/token/readers/{reader_id}/sign", "post_sign"),
//   };
//
// Every token route runs the token prologue (open_pkcs11_token): the library
// (init_pkcs11: override over the descriptor's default), the reader looked up
// by its id through the card-access service, the slot whose description is
// the reader's name, then the slot's lock, held until the answer is built.
// Every PKCS#11 call runs on the blocking pool. A signing route takes the
// bulk-PIN lock before all of it (bulk-PIN lock first, slot lock second).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/models.hpp"
#include "core/async_mutex.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_pkcs11/pkcs11.hpp"

namespace vrk::modules::frames {

struct Pkcs11Descriptor {
    // The module name: its routes' segment, the token information's module
    // name and the name its usage counters carry.
    std::string_view name;
    // The log target of its handlers.
    std::string_view target;
    // Reported in the token information's module record.
    bool is_hashed_by_token = false;
    // The default library for each kind of system; empty: none.
    std::string_view macos_path{};
    std::string_view win_path{};
    std::string_view linux_path{};
    // The algorithm names its signing routes accept (compared exactly);
    // another name is InvalidInput before the token is touched.
    std::span<const std::string_view> algorithms{};
};

mod_pkcs11::LibraryPaths library_paths(const Pkcs11Descriptor& module);
commons::ModuleDescription module_description(const Pkcs11Descriptor& module);

// A token ready for operations: its library, its slot and the slot's lock.
struct Pkcs11Token {
    mod_pkcs11::ContextHandle context;
    mod_pkcs11::SlotId slot = 0;
    core::AsyncMutex::Guard slot_lock{};
};

// The token prologue. Errors: init_pkcs11's; the reader lookup's (ReaderNotFound
// for an unknown id); `no_slot` when no slot matches the reader's name.
boost::asio::awaitable<Result<Pkcs11Token>> open_pkcs11_token(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                              std::string reader_id,
                                                              VRKError no_slot = VRKError::ReaderNotFound);

// The token information ({"module", "info", "infoType":"PKCS11"}); no counter.
boost::asio::awaitable<Result<commons::ModuleInfo>> pkcs11_token_info(const Pkcs11Descriptor& module,
                                                                     gen_api::Ctx& ctx, std::string reader_id);

// The kinds of certificate a token's certificates are picked by (key usage).
enum class CertificateKind { authentication, non_repudiation, root, intermediate };

// The token's certificates of one kind ({"certificates": [...]}, empty when
// none fits; CertificateNotFoundError when the token holds none), then one
// READ count.
boost::asio::awaitable<Result<commons::CertificatesResponse>> pkcs11_certificates(const Pkcs11Descriptor& module,
                                                                                  gen_api::Ctx& ctx,
                                                                                  std::string reader_id,
                                                                                  CertificateKind kind);

// The bulk-PIN signing core: the algorithm check, the PIN preparation, the
// bulk-PIN lock (`bulk` false empties the cache), the token prologue,
// sign_helper with a copy of the cached PIN, the cache updated as it says
// (also after a failure), one SIGN count, then {"data": signature} built
// before the locks are released.
boost::asio::awaitable<Result<gen_api::Raw>> pkcs11_sign(const Pkcs11Descriptor& module, gen_api::Ctx& ctx,
                                                         std::string reader_id, gen_api::SignRequest request,
                                                         std::optional<bool> bulk);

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
boost::asio::awaitable<Result<gen_api::Raw>> sign_handler(gen_api::Ctx& ctx,
                                                          gen_api::Path<gen_api::ReaderIdSelector> path,
                                                          gen_api::Checked<gen_api::Json<gen_api::SignRequest>> body,
                                                          gen_api::Query<gen_api::BulkQuery> query) {
    auto signing = pkcs11_sign(M, ctx, std::move(path.value.reader_id), std::move(body.value), query.value.bulk);
    co_return co_await std::move(signing);
}

}  // namespace detail

template <const Pkcs11Descriptor& M>
constexpr gen_api::Route pkcs11_info_route(std::string_view pattern, std::string_view name) {
    return gen_api::route<&detail::info_handler<M>>("GET", pattern, name);
}

template <const Pkcs11Descriptor& M, CertificateKind K>
constexpr gen_api::Route pkcs11_certificates_route(std::string_view pattern, std::string_view name) {
    return gen_api::route<&detail::certificates_handler<M, K>>("GET", pattern, name);
}

template <const Pkcs11Descriptor& M>
constexpr gen_api::Route pkcs11_sign_route(std::string_view pattern, std::string_view name) {
    return gen_api::route<&detail::sign_handler<M>>("POST", pattern, name);
}

}  // namespace vrk::modules::frames
