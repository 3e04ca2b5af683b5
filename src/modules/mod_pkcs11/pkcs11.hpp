// The PKCS#11 token layer on the API side: which vendor library a request
// loads (init_pkcs11), the slot of the request's reader, and the token
// operations, each turning every failure into one VRKError.
//
// Every call into a vendor library, loading included, runs on the blocking
// pool; a worker never waits for a token.
//
// A library is kept initialised while token requests keep coming: the first
// request on a path loads and initialises it (reader_lib shares one context
// per canonical path), and it is finalised once no request has held it for
// the idle time (5 s; defaults::pkcs11_idle_milliseconds), by a timer on the
// blocking pool. So a burst of requests pays one initialisation, and a single
// request sees the tokens as a fresh initialisation would. A slot match that
// misses, or a token call that answers that the token or its slot is gone
// (Error::is_token_gone), initialises the library again once per request
// (when no other request uses it), matches the reader's slot afresh and
// answers from there (Pkcs11Token below). Only a failure that says the
// library or the device is broken lets the library go early; a refused
// mechanism, a missing object, a refused PIN or bad data leave it initialised.
//
// `lock_slot` (inside the certificate reads and the PIN, signing and
// validation operations) gives one lock per (library, slot), held from the
// session's opening to its logout, the classification re-read included. A
// login belongs to the token, not to its session, and any session's C_Logout
// ends it (a certificate listing's included): so no session on the slot opens
// or logs out inside another request's login. The PIN choice, the token
// information and the usage count stay outside it. Lock order: the bulk-PIN
// lock first, then the slot lock.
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

// Lets every kept library go (the stored paths changed, or the program ends):
// each is finalised once no request holds it. Releases run on the blocking pool.
void release_idle_pkcs11();

// How long a library stays initialised without a request (tests shorten it;
// the program starts with defaults::pkcs11_idle_milliseconds()).
void set_pkcs11_idle_time(std::chrono::milliseconds idle);

// Waits (at most `bound`) until every handle init_pkcs11 or
// reader_initialize_pkcs11 gave out has been dropped and its release has run
// on the blocking pool; answers whether none is left. The program calls it
// once its server has stopped, before it exits: a release still queued at
// exit could finalise a library whose own globals are already destroyed.
bool drain_pkcs11_releases(std::chrono::milliseconds bound);

// The slot whose trimmed description equals the trimmed reader name (the last
// one in list order); on a miss the library is initialised again once (when
// the request alone uses it) and matched again. Any failure: ReaderNotFound.
boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name);

// The slots with a token and their descriptions, listed on the pool ahead of
// the match (a request lists them while it looks the reader up); nothing when
// the listing failed.
using SlotListing = std::optional<std::vector<reader_lib::ListedSlot>>;
boost::asio::awaitable<SlotListing> list_slots_ahead(ContextHandle context);

// match_slot_for_reader on a listing made ahead: a hit needs no further
// library call; a miss (or a failed listing) is retried as above, after
// initialising the library again once when the request alone uses it.
boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name,
                                                             SlotListing listed);

// A request's token: the library it holds, the slot its reader's name matched
// and whether the library was initialised again for the request. The token
// operations below that take it make their call again once when it answers
// that the token or its slot is gone: the library initialised again in place
// (only while the request alone holds it, as for a slot miss; a slot miss of
// the prologue counts as the request's one), the slot matched afresh, then
// the call on that slot; no slot then answers `no_slot`. When others hold the
// library the first answer stands, and the library goes once they let it go.
struct Pkcs11Token {
    ContextHandle context;
    SlotId slot = 0;
    // Trimmed.
    std::string reader_name{};
    VRKError no_slot = VRKError::ReaderNotFound;
    bool refreshed = false;
};

// The prologue's match on a listing made ahead, as match_slot_for_reader
// does; a miss is the request's one re-initialisation. No slot: `no_slot`.
boost::asio::awaitable<Result<Pkcs11Token>> open_token(ContextHandle context, std::string reader_name,
                                                       SlotListing listed, VRKError no_slot);

// ---- conversions ----------------------------------------------------------------

// `id` and `data` trimmed of white space at both ends; the rest unchanged.
VrkCertificateInfo trim_certificate_info(const VrkCertificateInfo& info);
commons::CertificateResponse to_certificate_response(const VrkCertificateInfo& info);

// ---- token operations ------------------------------------------------------------

// A PIN operation's result, and whether the token refused the PIN at C_Login
// (so the bulk-PIN core drops a refused cached PIN; the answer is unchanged).
template <class T>
struct TokenOutcome {
    Result<T> result;
    bool pin_refused = false;
    // The call found the token or its slot gone (kept only by a call that
    // may still initialise the library again).
    bool token_gone = false;
};

// One call on a context and a slot (the overloads on a Pkcs11Token further
// down add the request's re-initialisation).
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
// These operations and the two certificate reads above wait for the slot's
// lock first.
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

// The same operations on a request's token, with its one re-initialisation
// when the token or its slot is gone (Pkcs11Token). A listing without any
// certificate, and an id no certificate has, ask the token information once
// to tell an empty token from a gone one.
boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    Pkcs11Token& token);
boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(Pkcs11Token& token,
                                                                                                  std::string id);
boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(Pkcs11Token& token,
                                                                          commons::ModuleDescription module);
boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(Pkcs11Token& token, std::string pin);
boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(Pkcs11Token& token, std::string pin, std::string id,
                                                              std::string algorithm, std::string data);
boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(Pkcs11Token& token, std::string pin,
                                                                     std::string id, std::string algorithm,
                                                                     std::string data, std::string signature);

// The error after a failed login, signature or verification, from the token
// flags read again (first row wins): unreadable PKCS11ReaderException,
// to-be-changed PinChangeNeeded, locked PinBlockedError, final try
// InvalidPin1RetriesRemaining, user PIN not initialised PKCS11InitException,
// else `final_case`; a flag the reading lacks (or a reading without flags)
// meets no row.
VRKError classify_token_state(const reader_lib::Outcome<reader_lib::PKCS11TokenInfo>& fresh, VRKError final_case);

}  // namespace vrk::modules::mod_pkcs11
