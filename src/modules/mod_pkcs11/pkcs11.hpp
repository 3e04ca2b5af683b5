// The PKCS#11 library layer on the API side: which vendor library a request
// loads (init_pkcs11), how long it is kept, and the slot of the request's
// reader; the token operations on it are in pkcs11_token.hpp.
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
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/pool_job.hpp"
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
core::PoolJob<SlotListing> list_slots_ahead(ContextHandle context);

// match_slot_for_reader on a listing made ahead: a hit needs no further
// library call; a miss (or a failed listing) is retried as above, after
// initialising the library again once when the request alone uses it.
boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name,
                                                             SlotListing listed);

// A request's token: the library it holds, the slot its reader's name matched
// and whether the library was initialised again for the request. The token
// operations that take it (pkcs11_token.hpp) make their call again once when
// it answers that the token or its slot is gone: the library initialised
// again in place (only while the request alone holds it, as for a slot miss;
// a slot miss of the prologue counts as the request's one), the slot matched
// afresh, then the call on that slot; no slot then answers `no_slot`. When
// others hold the library the first answer stands, and the library goes once
// they let it go.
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

// ---- for the token operations (pkcs11_token.hpp) ------------------------------

// On the pool, after a token call failed: whether the failure calls for the
// request's one re-initialisation (`may_refresh`: the request has not had it
// yet). A failure that says the library is broken and calls for none lets
// the library go.
bool settle(const ContextHandle& context, const reader_lib::Error& failure, bool may_refresh);

// On the pool: C_Finalize and C_Initialize again in place, when the calling
// request alone uses the library (its own handle, and the record's), then the
// slot whose description is `name` matched afresh. None when others use the
// library (it is left as it is); a failed re-initialisation lets it go.
std::optional<reader_lib::Outcome<SlotId>> refresh_slot(const ContextHandle& context, const std::string& name);

// After a failure that says the library or the device is broken: the
// library is let go, and initialised afresh once no request holds it.
void forget_library(const ContextHandle& context);

}  // namespace vrk::modules::mod_pkcs11
