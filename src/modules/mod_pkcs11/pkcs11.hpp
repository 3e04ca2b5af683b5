// The PKCS#11 token layer on the API side: which vendor library a request
// loads (init_pkcs11), the slot of the request's reader, and the token
// operations, each turning every failure into one VRKError.
//
// Every call into a vendor library, loading included, runs on the blocking
// pool; a worker never waits for a token. A library is loaded and
// initialised once per path and kept between requests (reader_lib shares one
// context per canonical path; release_idle_pkcs11 lets it go), and `lock_slot` gives one lock per (library,
// slot): a request holds it from its login (or listing) to its last call,
// the classification re-read included, so concurrent requests cannot log
// each other out. Lock order: the bulk-PIN lock first, then the slot lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "reader/pkcs11/pkcs11_impl.hpp"

namespace vrk::modules::mod_pkcs11 {

inline constexpr std::string_view kPkcs11Target = "vrk_api::modules::mod_pkcs11::pkcs11";

using reader_lib::ContextHandle;
using reader_lib::SlotId;
using reader_lib::VrkCertificateInfo;

// A token module's default library for each kind of system.
struct LibraryPaths {
    std::optional<std::filesystem::path> macos_path{};
    std::optional<std::filesystem::path> win_path{};
    std::optional<std::filesystem::path> linux_path{};
};

// ---- selection ------------------------------------------------------------------

// The library of this request: the override stored for `kind` over the
// module's default. A path from a page is never looked up along a search
// order: an empty or relative path is DependingMiddlewareNotFound without a
// file-system query; otherwise the path is made canonical (links followed),
// a missing one is DependingMiddlewareNotFound, one that is not a regular file
// PKCS11Exception without a load, and the canonical file is loaded.
boost::asio::awaitable<Result<ContextHandle>> init_pkcs11(const gen_api::SharedAppState& state,
                                                          const LibraryPaths& paths, gen_api::PlatformKind kind);

// Loads and initialises the library at `path` (shared with every request that
// holds it). Any failure: PKCS11Exception.
boost::asio::awaitable<Result<ContextHandle>> reader_initialize_pkcs11(std::filesystem::path path);

// The library of a path stays initialised between requests: the first
// handle on each path is kept idle until release_idle_pkcs11 (the stored paths
// changed, or the program ends) or a failure of the library other than a
// refused PIN. Releases run on the blocking pool.
void release_idle_pkcs11();

// Waits (at most `bound`) until every handle init_pkcs11 or
// reader_initialize_pkcs11 gave out has been dropped and its release has run
// on the blocking pool; answers whether none is left. The program calls it
// once its server has stopped, before it exits: a release still queued at
// exit could finalise a library whose own globals are already destroyed.
bool drain_pkcs11_releases(std::chrono::milliseconds bound);

// The slot whose trimmed description equals the trimmed reader name (the last
// one in list order); any failure: ReaderNotFound.
boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name);

// The lock of one slot of one library; waited for without blocking the worker.
boost::asio::awaitable<core::AsyncMutex::Guard> lock_slot(const ContextHandle& context, SlotId slot);

// ---- conversions ----------------------------------------------------------------

// `id` and `data` trimmed of white space at both ends; the rest unchanged.
VrkCertificateInfo trim_certificate_info(const VrkCertificateInfo& info);
commons::CertificateResponse to_certificate_response(const VrkCertificateInfo& info);

// ---- token operations (the caller holds the slot lock) --------------------------

// A PIN operation's result, and whether the token refused the PIN at C_Login
// (so the bulk-PIN core drops a refused cached PIN; the answer is unchanged).
template <class T>
struct TokenOutcome {
    Result<T> result;
    bool pin_refused = false;
};

// Absent when the token holds no certificate. Failure: PKCS11ReaderException.
boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    ContextHandle context, SlotId slot);
// Failure (no such id, or any token failure): CertificateNotFoundError.
boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(
    ContextHandle context, SlotId slot, std::string id);
// {"module", "info": the token information, "infoType": "PKCS11"}.
// Failure: PKCS11ReaderException.
boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(ContextHandle context,
                                                                          commons::ModuleDescription module,
                                                                          SlotId slot);
// A login, closed at once. Failure: the classification, final InvalidPinError.
boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(ContextHandle context, SlotId slot, std::string pin);
// `data` is strict base64 (DecodingError before any session). Failure: the
// classification, final PKCS11Exception.
boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(ContextHandle context, SlotId slot, std::string pin,
                                                              std::string id, std::string algorithm, std::string data);
// `signature` is strict base64 (DecodingError before any session); `data` goes
// to the token as it is. A signature that does not verify is a failure.
boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(ContextHandle context, SlotId slot,
                                                                     std::string pin, std::string id,
                                                                     std::string algorithm, std::string data,
                                                                     std::string signature);

// The error after a failed login, signature or verification, from the token
// flags read again (first row wins): unreadable PKCS11ReaderException,
// to-be-changed PinChangeNeeded, locked PinBlockedError, final try
// InvalidPin1RetriesRemaining, user PIN not initialised PKCS11InitException,
// else `final_case`.
VRKError classify_token_state(const reader_lib::Outcome<reader_lib::PKCS11TokenInfo>& fresh, VRKError final_case);

}  // namespace vrk::modules::mod_pkcs11
