#include "modules/mod_pkcs11/pkcs11.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/defaults/defaults.hpp"

#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::mod_pkcs11 {

namespace {

using Pkcs11ContextPtr = reader_lib::Pkcs11Context*;

void debug(std::string_view message) { log::event(kPkcs11Target, log::Level::Debug, message); }

std::optional<std::filesystem::path> default_for(const LibraryPaths& paths, gen_api::PlatformKind kind) {
    switch (kind) {
        case gen_api::PlatformKind::MacOS: return paths.macos_path;
        case gen_api::PlatformKind::Windows: return paths.win_path;
        case gen_api::PlatformKind::Linux: return paths.linux_path;
    }
    return std::nullopt;
}

// What the file-system says about an absolute library path.
enum class PathCheck { missing, not_a_file, file };

struct Checked {
    PathCheck check = PathCheck::missing;
    std::filesystem::path canonical{};
};

Checked check_library_path(const std::filesystem::path& path) {
    auto canonical = core::page_path::canonical_absolute(path);
    if (!canonical) return {PathCheck::missing, {}};
    std::error_code error;
    auto status = std::filesystem::status(*canonical, error);
    if (error) return {PathCheck::missing, {}};
    if (!std::filesystem::is_regular_file(status)) return {PathCheck::not_a_file, *canonical};
    return {PathCheck::file, std::move(*canonical)};
}

}  // namespace

namespace {

// The request handles on library contexts whose release has not run yet.
// Never destroyed: a pool thread may still count one down while the process ends.
struct LiveHandles {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
};
LiveHandles& live_handles() {
    static auto* live = new LiveHandles();
    return *live;
}

// The release of one request handle: counted from the handle's making until
// it has run on the blocking pool (or, with a stopped pool, until the queued
// job is dropped). Running it drops the context: when that is the library's
// last holder, C_Finalize and the unload run there.
class CountedRelease {
public:
    explicit CountedRelease(ContextHandle context) : context_(std::move(context)) {
        std::lock_guard lock(live_handles().mutex);
        ++live_handles().count;
    }
    CountedRelease(CountedRelease&& other) noexcept : context_(std::move(other.context_)), counted_(other.counted_) {
        other.counted_ = false;
    }
    CountedRelease(const CountedRelease&) = delete;
    CountedRelease& operator=(const CountedRelease&) = delete;
    CountedRelease& operator=(CountedRelease&&) = delete;
    ~CountedRelease() { finish(); }

    // On the pool: like every job there, frees what OpenSSL keeps for the
    // thread (a library's C_Finalize may have used its error queue), before
    // the count goes down: the program ends once it is down to none.
    void operator()() {
        context_.reset();
        core::detail::release_thread_state();
        finish();
    }

private:
    void finish() {
        context_.reset();
        if (!counted_) return;
        counted_ = false;
        auto& live = live_handles();
        {
            std::lock_guard lock(live.mutex);
            --live.count;
        }
        live.done.notify_all();
    }

    ContextHandle context_;
    bool counted_ = true;
};

// A handle on the shared context whose release runs on the blocking pool
// (C_Finalize and the unload, when it is the library's last holder, block no
// worker), then `after`. Whoever drops its last copy (often a worker, at the
// end of a request) only posts the release.
ContextHandle released_on_pool(ContextHandle context, std::function<void()> after = {}) {
    Pkcs11ContextPtr raw = context.get();
    return ContextHandle(raw, [release = CountedRelease(std::move(context)),
                               after = std::move(after)](Pkcs11ContextPtr) mutable {
        boost::asio::post(core::blocking_pool(), [release = std::move(release), after = std::move(after)]() mutable {
            if (after) after();
            release();
        });
    });
}

// The kept libraries, one record per path. A record counts the requests that
// hold (or are getting) a handle on its library, and holds one handle itself,
// so the library stays initialised between requests; once no request has
// held it for the idle time, a timer on the blocking pool drops that handle
// and the library is finalised (when nothing else holds it). A record has at
// most one timer pending: a burst of requests arms none but the first, and a
// timer that finds a request ended within the idle time waits on for the
// rest of it. Never destroyed: timers may still fire while the process ends.
struct Kept {
    ContextHandle held;
    std::size_t active = 0;
    std::chrono::steady_clock::time_point last_end{};  // when a request last let go
    bool timer_pending = false;
};
struct KeptLibraries {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Kept>> by_path;
};
KeptLibraries& kept_libraries() {
    static auto* kept = new KeptLibraries();
    return *kept;
}

std::atomic<std::uint32_t>& idle_milliseconds() {
    static std::atomic<std::uint32_t> value{defaults::pkcs11_idle_milliseconds()};
    return value;
}

std::shared_ptr<Kept> request_started(const std::string& path) {
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    auto& kept = libraries.by_path[path];
    if (!kept) kept = std::make_shared<Kept>();
    ++kept->active;
    return kept;
}

// Under the libraries' lock, with `kept->timer_pending` set: after `wait`,
// drops the record's handle when no request holds the library and none has
// let go of it for the idle time; waits on for the rest of it when one has.
// A request that holds the library when the timer ends arms the next one
// when it lets go.
void arm_idle_timer(std::string path, std::shared_ptr<Kept> kept, std::chrono::steady_clock::duration wait) {
    auto timer = std::make_shared<boost::asio::steady_timer>(core::blocking_pool().get_executor(), wait);
    timer->async_wait([timer, path = std::move(path),
                       kept = std::move(kept)](const boost::system::error_code&) mutable {
        ContextHandle dropped;  // released after the lock, on the pool
        auto& libraries = kept_libraries();
        std::lock_guard lock(libraries.mutex);
        const auto it = libraries.by_path.find(path);
        if (it == libraries.by_path.end() || it->second != kept || kept->active != 0) {
            kept->timer_pending = false;
            return;
        }
        const auto idle = std::chrono::milliseconds(idle_milliseconds().load());
        const auto since = std::chrono::steady_clock::now() - kept->last_end;
        if (since < idle) {
            arm_idle_timer(std::move(path), std::move(kept), idle - since);
            return;
        }
        kept->timer_pending = false;
        dropped = std::move(kept->held);
        libraries.by_path.erase(it);
    });
}

void request_ended(const std::string& path, const std::shared_ptr<Kept>& kept) {
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    --kept->active;
    kept->last_end = std::chrono::steady_clock::now();
    const auto it = libraries.by_path.find(path);
    if (kept->active != 0 || it == libraries.by_path.end() || it->second != kept || kept->timer_pending) return;
    kept->timer_pending = true;
    arm_idle_timer(path, kept, std::chrono::milliseconds(idle_milliseconds().load()));
}

// After a failure that says the library or the device is broken: the
// library is let go, and initialised afresh once no request holds it.
void forget_library(const ContextHandle& context) {
    ContextHandle dropped;  // released after the lock, on the pool
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    const auto it = libraries.by_path.find(context->path());
    if (it == libraries.by_path.end()) return;
    dropped = std::move(it->second->held);
    libraries.by_path.erase(it);
}

// On the pool, after a token call failed: whether the failure calls for the
// request's one re-initialisation (`may_refresh`: the request has not had it
// yet). A failure that says the library is broken and calls for none lets
// the library go.
bool settle(const ContextHandle& context, const reader_lib::Error& failure, bool may_refresh) {
    if (may_refresh && failure.is_token_gone()) return true;
    if (failure.is_library_failure()) forget_library(context);
    return false;
}

// On the pool: C_Finalize and C_Initialize again in place, when the calling
// request alone uses the library (its own handle, and the record's), then the
// slot whose description is `name` matched afresh. None when others use the
// library (it is left as it is); a failed re-initialisation lets it go.
std::optional<reader_lib::Outcome<SlotId>> refresh_slot(const ContextHandle& context, const std::string& name) {
    std::size_t holders = 1;
    {
        auto& libraries = kept_libraries();
        std::lock_guard lock(libraries.mutex);
        const auto it = libraries.by_path.find(context->path());
        if (it != libraries.by_path.end() && it->second->held) ++holders;
    }
    auto done = reader_lib::reinitialize(context, holders);
    if (!done) {
        forget_library(context);
        return reader_lib::Outcome<SlotId>(done.error());
    }
    if (!*done) return std::nullopt;
    return reader_lib::match_slot(context, name);
}

// On the pool, for a request counted as started on the library at `path`
// (counted before the library is reached, so no re-initialisation or idle
// release can slip in between): the library initialised, or its failure.
reader_lib::Outcome<ContextHandle> initialize_started(const std::string& path, const std::shared_ptr<Kept>& kept) {
    auto context = reader_lib::initialize(path);
    if (!context) return context;
    // The record keeps the library with a handle of its own: were it a copy
    // of this request's, this request would not count as a holder while it
    // runs, and another request's re-initialisation could end its sessions.
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    const auto it = libraries.by_path.find(path);
    if (it != libraries.by_path.end() && it->second == kept && !kept->held) {
        if (auto own = reader_lib::initialize(path)) kept->held = released_on_pool(std::move(own).value());
    }
    return context;
}

// The request's handle on the initialised library (its end counted when it
// is released), or PKCS11Exception with the request counted as ended.
Result<ContextHandle> handed_out(std::string path, std::shared_ptr<Kept> kept,
                                 reader_lib::Outcome<ContextHandle> context) {
    if (!context) {
        request_ended(path, kept);
        return VRKError::PKCS11Exception;
    }
    return released_on_pool(std::move(context).value(),
                            [path = std::move(path), kept = std::move(kept)] { request_ended(path, kept); });
}

// A library path checked and, when it names a regular file, its canonical
// file initialised, as reader_initialize_pkcs11 does: on the pool.
struct Loaded {
    PathCheck check = PathCheck::missing;
    std::string path{};
    std::shared_ptr<Kept> kept{};
    std::optional<reader_lib::Outcome<ContextHandle>> context{};
};

Loaded check_and_initialize(const std::filesystem::path& candidate) {
    Checked checked = check_library_path(candidate);
    if (checked.check != PathCheck::file) return {checked.check};
    log::Span span(kPkcs11Target, "reader_initialize_pkcs11");
    Loaded loaded{PathCheck::file, checked.canonical.string()};
    loaded.kept = request_started(loaded.path);
    loaded.context.emplace(initialize_started(loaded.path, loaded.kept));
    return loaded;
}

}  // namespace

void release_idle_pkcs11() {
    std::map<std::string, std::shared_ptr<Kept>> dropped;  // released after the lock, on the pool
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    dropped.swap(libraries.by_path);
    for (auto& [path, kept] : dropped) kept->held.reset();
}

void set_pkcs11_idle_time(std::chrono::milliseconds idle) {
    idle_milliseconds() = static_cast<std::uint32_t>(std::max<std::int64_t>(1, idle.count()));
}

bool drain_pkcs11_releases(std::chrono::milliseconds bound) {
    auto& live = live_handles();
    std::unique_lock lock(live.mutex);
    return live.done.wait_for(lock, bound, [&] { return live.count == 0; });
}

boost::asio::awaitable<Result<ContextHandle>> init_pkcs11(const gen_api::SharedAppState& state,
                                                          const LibraryPaths& paths, gen_api::PlatformKind kind) {
    log::Span span(kPkcs11Target, "init_pkcs11");
    std::optional<std::filesystem::path> candidate = default_for(paths, kind);
    if (auto stored = state.pkcs11_path(kind)) candidate = std::move(stored);
    if (log::enabled(kPkcs11Target, log::Level::Debug))
        debug("The PKCS11 path is now: " +
              (candidate ? "Some(" + log::quoted(core::logged_page_text(candidate->string())) + ")"
                         : std::string("None")));
    if (!candidate) co_return VRKError::NoPKCS11PathKnown;
    debug("Loading PKCS11 path: " + core::logged_page_text(unicode::to_valid_utf8(candidate->string())));
    // A page's path is never looked up along a search order.
    if (candidate->empty() || !candidate->is_absolute()) co_return VRKError::DependingMiddlewareNotFound;
    // The path's check and the library's initialisation: one trip to the pool.
    auto job = [path = *candidate] { return check_and_initialize(path); };
    Loaded loaded = co_await core::on_blocking_pool(std::move(job));
    if (loaded.check == PathCheck::missing) co_return VRKError::DependingMiddlewareNotFound;
    if (loaded.check == PathCheck::not_a_file) co_return VRKError::PKCS11Exception;
    co_return handed_out(std::move(loaded.path), std::move(loaded.kept), std::move(*loaded.context));
}

boost::asio::awaitable<Result<ContextHandle>> reader_initialize_pkcs11(std::filesystem::path path) {
    log::Span span(kPkcs11Target, "reader_initialize_pkcs11");
    std::string text = path.string();
    auto kept = request_started(text);
    auto job = [text, kept] { return initialize_started(text, kept); };
    auto context = co_await core::on_blocking_pool(std::move(job));
    co_return handed_out(std::move(text), std::move(kept), std::move(context));
}

boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name) {
    auto listing = list_slots_ahead(context);
    SlotListing listed = co_await std::move(listing);
    auto matching = match_slot_for_reader(std::move(context), std::move(reader_name), std::move(listed));
    co_return co_await std::move(matching);
}

boost::asio::awaitable<SlotListing> list_slots_ahead(ContextHandle context) {
    auto job = [context = std::move(context)]() -> SlotListing {
        auto listed = reader_lib::list_slots(context);
        if (!listed) return std::nullopt;
        return std::move(*listed);
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Result<SlotId>> match_slot_for_reader(ContextHandle context, std::string reader_name,
                                                             SlotListing listed) {
    auto opening = open_token(std::move(context), std::move(reader_name), std::move(listed), VRKError::ReaderNotFound);
    auto token = co_await std::move(opening);
    if (!token) co_return token.error();
    co_return token->slot;
}

boost::asio::awaitable<Result<Pkcs11Token>> open_token(ContextHandle context, std::string reader_name,
                                                       SlotListing listed, VRKError no_slot) {
    log::Span span(kPkcs11Target, "match_slot_for_reader");
    Pkcs11Token token{std::move(context), 0, std::string(unicode::trim(reader_name)), no_slot};
    if (listed) {
        if (auto slot = reader_lib::find_slot(*listed, token.reader_name)) {
            token.slot = *slot;
            co_return token;
        }
    }
    // A token added since the library was initialised is not in its view (many
    // libraries list their slots at C_Initialize): on a miss the library is
    // initialised again once, when no other request uses it, and matched again.
    token.refreshed = true;
    auto job = [context = token.context, name = token.reader_name] { return refresh_slot(context, name); };
    auto slot = co_await core::on_blocking_pool(std::move(job));
    if (!slot || !*slot) co_return no_slot;
    token.slot = **slot;
    co_return token;
}

namespace {

// The lock of one slot of one library; waited for without blocking the worker.
boost::asio::awaitable<core::AsyncMutex::Guard> lock_slot(const ContextHandle& context, SlotId slot) {
    static std::mutex mutex;
    static auto* locks = new std::map<std::pair<std::string, SlotId>, std::shared_ptr<core::AsyncMutex>>();
    std::shared_ptr<core::AsyncMutex> lock;
    {
        std::lock_guard guard(mutex);
        auto& entry = (*locks)[{context->path(), slot}];
        if (!entry) entry = std::make_shared<core::AsyncMutex>();
        lock = entry;
    }
    auto guard = co_await lock->lock();
    co_return guard;
}

}  // namespace

// ---- conversions

VrkCertificateInfo trim_certificate_info(const VrkCertificateInfo& info) {
    VrkCertificateInfo out = info;
    if (out.id) out.id = std::string(unicode::trim(*out.id));
    if (out.data) out.data = std::string(unicode::trim(*out.data));
    return out;
}

commons::CertificateResponse to_certificate_response(const VrkCertificateInfo& info) {
    commons::CertificateResponse out;
    out.certificate = info.data;
    out.id = info.id;
    out.subject = info.subject;
    out.issuer = info.issuer;
    out.serial_number = info.serial_number;
    out.url = info.url;
    out.hash_subject_pub_key = info.hash_sub_pub_key;
    out.hash_issuer_pub_key = info.hash_iss_pub_key;
    return out;
}

VRKError classify_token_state(const reader_lib::Outcome<reader_lib::PKCS11TokenInfo>& fresh, VRKError final_case) {
    if (!fresh) return VRKError::PKCS11ReaderException;
    // A reading without flags, or without one of them, says nothing of it: a
    // missing flag is no condition (an absent "PIN initialised" is no
    // uninitialised PIN).
    if (!fresh->flags) return final_case;
    const auto& f = *fresh->flags;
    if (f.is_user_pin_to_be_changed.value_or(false)) return VRKError::PinChangeNeeded;
    if (f.is_user_pin_locked.value_or(false)) return VRKError::PinBlockedError;
    if (f.is_user_pin_final_try.value_or(false)) return VRKError::InvalidPin1RetriesRemaining;
    if (!f.is_user_pin_initialized.value_or(true)) return VRKError::PKCS11InitException;
    return final_case;
}

// ---- token operations

namespace {

using CertificateList = std::optional<std::vector<VrkCertificateInfo>>;

// On the pool, after a call found no certificate on the token: whether the
// token itself is gone (its information unreadable for that reason), as a
// library that still lists a token whose files went away answers.
bool token_gone_after_nothing_found(const ContextHandle& context, SlotId slot) {
    auto info = reader_lib::get_token_info(context, slot);
    return !info && settle(context, info.error(), true);
}

// Each call below is one attempt on one slot; `may_refresh` says whether the
// request may still initialise the library again when the token or its slot
// is gone (TokenOutcome::token_gone).

boost::asio::awaitable<TokenOutcome<CertificateList>> attempt_get_certificates(ContextHandle context, SlotId slot,
                                                                               bool may_refresh) {
    // The listing ends with C_Logout, which ends the login of every session on
    // the token: it waits for the slot, so it never falls inside another
    // request's login.
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context, slot, may_refresh] {
        auto listed = reader_lib::get_certificates(context, slot);
        bool gone = false;
        if (!listed) {
            gone = settle(context, listed.error(), may_refresh);
        } else if (listed->empty() && may_refresh) {
            gone = token_gone_after_nothing_found(context, slot);
        }
        return std::pair(std::move(listed), gone);
    };
    auto [listed, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!listed) co_return TokenOutcome<CertificateList>{VRKError::PKCS11ReaderException, false, gone};
    if (listed->empty()) co_return TokenOutcome<CertificateList>{CertificateList(), false, gone};
    std::vector<VrkCertificateInfo> out;
    out.reserve(listed->size());
    for (const auto& info : *listed) out.push_back(trim_certificate_info(info));
    co_return TokenOutcome<CertificateList>{CertificateList(std::move(out))};
}

boost::asio::awaitable<TokenOutcome<std::optional<commons::CertificateResponse>>> attempt_get_certificate(
    ContextHandle context, SlotId slot, std::string id, bool may_refresh) {
    using Out = TokenOutcome<std::optional<commons::CertificateResponse>>;
    auto locking = lock_slot(context, slot);  // as the listing: its C_Logout ends any login
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, id = std::move(id), may_refresh] {
        auto found = reader_lib::get_certificate(context, slot, id);
        bool gone = false;
        if (!found) {
            gone = settle(context, found.error(), may_refresh);
            if (!gone && may_refresh &&
                found.error().reader == reader_lib::Pkcs11ReaderError::CertificateNotFoundException)
                gone = token_gone_after_nothing_found(context, slot);
        }
        return std::pair(std::move(found), gone);
    };
    auto [found, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!found) co_return Out{VRKError::CertificateNotFoundError, false, gone};
    co_return Out{std::optional(to_certificate_response(trim_certificate_info(*found)))};
}

boost::asio::awaitable<TokenOutcome<commons::ModuleInfo>> attempt_get_token_info(ContextHandle context,
                                                                                 commons::ModuleDescription module,
                                                                                 SlotId slot, bool may_refresh) {
    auto job = [context, slot, may_refresh] {
        auto info = reader_lib::get_token_info(context, slot);
        const bool gone = !info && settle(context, info.error(), may_refresh);
        return std::pair(std::move(info), gone);
    };
    auto [info, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!info) co_return TokenOutcome<commons::ModuleInfo>{VRKError::PKCS11ReaderException, false, gone};
    commons::ModuleInfo out;
    out.module = std::move(module);
    out.pkcs11_info = commons::render_json(*info);
    out.info_type = commons::ModuleInfoType::PKCS11;
    co_return TokenOutcome<commons::ModuleInfo>{std::move(out)};
}

// Runs a token operation and, when it fails, re-reads the token flags to
// classify the failure; all on one pool job. Only a failure that says the
// library or the device is broken lets the library go.
template <class T, class Operation>
TokenOutcome<T> with_classification(const ContextHandle& context, SlotId slot, VRKError final_case,
                                    bool may_refresh, Operation&& operation) {
    auto done = operation();
    if (done) return {Result<T>(std::move(done).value())};
    const bool refused = done.error().is_pin_refusal();
    bool gone = settle(context, done.error(), may_refresh);
    auto fresh = reader_lib::get_token_info(context, slot);
    if (!fresh) gone = settle(context, fresh.error(), may_refresh) || gone;
    return {Result<T>(classify_token_state(fresh, final_case)), refused, gone};
}

boost::asio::awaitable<TokenOutcome<bool>> attempt_verify_pin(ContextHandle context, SlotId slot,
                                                              std::shared_ptr<const core::SecretString> pin,
                                                              bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, pin = std::move(pin), may_refresh] {
        return with_classification<bool>(context, slot, VRKError::InvalidPinError, may_refresh,
                                         [&]() -> reader_lib::Outcome<bool> {
                                             auto session = reader_lib::login(context, slot, pin->view());
                                             if (!session) return session.error();
                                             return true;  // the session logs out and closes here
                                         });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// The bytes a signature or a validation hands the token, decoded once.
struct SigningInput {
    core::SecretString pin;
    std::string id;
    std::string algorithm;
    std::string data;
    std::string signature{};
};
using SharedInput = std::shared_ptr<const SigningInput>;

boost::asio::awaitable<TokenOutcome<std::string>> attempt_sign(ContextHandle context, SlotId slot, SharedInput input,
                                                               bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, input = std::move(input), may_refresh] {
        return with_classification<std::string>(context, slot, VRKError::PKCS11Exception, may_refresh, [&] {
            return reader_lib::sign(context, slot, input->pin.view(), input->id, input->algorithm, input->data);
        });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<TokenOutcome<bool>> attempt_validate(ContextHandle context, SlotId slot, SharedInput input,
                                                            bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, input = std::move(input), may_refresh] {
        return with_classification<bool>(context, slot, VRKError::PKCS11Exception, may_refresh, [&] {
            return reader_lib::verify(context, slot, input->pin.view(), input->id, input->algorithm, input->data,
                                      input->signature);
        });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// Makes a token call (`call(context, slot, may_refresh)`) and, when it found
// the token or its slot gone, initialises the library again (when the request
// alone holds it), matches the slot afresh and makes the call again there,
// once per request (Pkcs11Token).
template <class T, class Call>
boost::asio::awaitable<TokenOutcome<T>> with_refresh(Pkcs11Token& token, Call call) {
    auto calling = call(token.context, token.slot, !token.refreshed);
    TokenOutcome<T> first = co_await std::move(calling);
    if (!first.token_gone) co_return first;
    token.refreshed = true;
    first.token_gone = false;
    auto job = [context = token.context, name = token.reader_name] { return refresh_slot(context, name); };
    auto slot = co_await core::on_blocking_pool(std::move(job));
    if (!slot) {
        // Others use the library: the answer stands, and the library goes
        // once they let it go.
        forget_library(token.context);
        co_return first;
    }
    if (!*slot) co_return TokenOutcome<T>{token.no_slot};
    token.slot = **slot;
    auto again = call(token.context, token.slot, false);
    co_return co_await std::move(again);
}

// A signature's or validation's input; DecodingError when `encoded` is no
// strict base64 (before any session).
Result<SharedInput> signing_input(std::string pin, std::string id, std::string algorithm, std::string data,
                                  std::string_view encoded, bool encoded_is_data) {
    core::SecretString secret(std::move(pin));
    auto decoded = base64::decode(encoded);
    if (!decoded) return VRKError::DecodingError;
    auto input = std::make_shared<SigningInput>(
        SigningInput{std::move(secret), std::move(id), std::move(algorithm), std::move(data)});
    if (encoded_is_data) {
        input->data = std::move(*decoded);
    } else {
        input->signature = std::move(*decoded);
    }
    return SharedInput(std::move(input));
}

// A token for one call on `slot`: its re-initialisation counted as spent, so
// the call is made once and its answer stands.
Pkcs11Token one_call(ContextHandle context, SlotId slot) {
    return Pkcs11Token{.context = std::move(context), .slot = slot, .refreshed = true};
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    ContextHandle context, SlotId slot) {
    auto token = one_call(std::move(context), slot);
    auto listing = reader_get_certificates(token);
    co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "reader_get_certificates");
    auto listing = with_refresh<CertificateList>(token, [](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_get_certificates(std::move(context), slot, may_refresh);
    });
    co_return (co_await std::move(listing)).result;
}

boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(
    ContextHandle context, SlotId slot, std::string id) {
    auto token = one_call(std::move(context), slot);
    auto reading = reader_get_certificate(token, std::move(id));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(Pkcs11Token& token,
                                                                                                  std::string id) {
    log::Span span(kPkcs11Target, "reader_get_certificate");
    auto reading = with_refresh<std::optional<commons::CertificateResponse>>(
        token, [&id](ContextHandle context, SlotId slot, bool may_refresh) {
            return attempt_get_certificate(std::move(context), slot, id, may_refresh);
        });
    co_return (co_await std::move(reading)).result;
}

boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(ContextHandle context,
                                                                          commons::ModuleDescription module,
                                                                          SlotId slot) {
    auto token = one_call(std::move(context), slot);
    auto reading = reader_get_token_info(token, std::move(module));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(Pkcs11Token& token,
                                                                          commons::ModuleDescription module) {
    log::Span span(kPkcs11Target, "reader_get_token_info");
    auto reading = with_refresh<commons::ModuleInfo>(
        token, [&module](ContextHandle context, SlotId slot, bool may_refresh) {
            return attempt_get_token_info(std::move(context), module, slot, may_refresh);
        });
    co_return (co_await std::move(reading)).result;
}

boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(ContextHandle context, SlotId slot, std::string pin) {
    auto token = one_call(std::move(context), slot);
    auto verifying = reader_verify_pin(token, std::move(pin));
    co_return co_await std::move(verifying);
}

boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(Pkcs11Token& token, std::string pin) {
    log::Span span(kPkcs11Target, "reader_verify_pin");
    auto secret = std::make_shared<const core::SecretString>(std::move(pin));
    auto verifying = with_refresh<bool>(token, [&secret](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_verify_pin(std::move(context), slot, secret, may_refresh);
    });
    co_return co_await std::move(verifying);
}

boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(ContextHandle context, SlotId slot, std::string pin,
                                                              std::string id, std::string algorithm,
                                                              std::string data) {
    auto token = one_call(std::move(context), slot);
    auto signing = reader_sign(token, std::move(pin), std::move(id), std::move(algorithm), std::move(data));
    co_return co_await std::move(signing);
}

boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(Pkcs11Token& token, std::string pin, std::string id,
                                                              std::string algorithm, std::string data) {
    log::Span span(kPkcs11Target, "reader_sign");
    auto input = signing_input(std::move(pin), std::move(id), std::move(algorithm), {}, data, true);
    if (!input) co_return TokenOutcome<std::string>{input.error()};
    auto signing = with_refresh<std::string>(token, [&input](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_sign(std::move(context), slot, *input, may_refresh);
    });
    co_return co_await std::move(signing);
}

boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(ContextHandle context, SlotId slot,
                                                                     std::string pin, std::string id,
                                                                     std::string algorithm, std::string data,
                                                                     std::string signature) {
    auto token = one_call(std::move(context), slot);
    auto validating = reader_validate_signature(token, std::move(pin), std::move(id), std::move(algorithm),
                                                std::move(data), std::move(signature));
    co_return co_await std::move(validating);
}

boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(Pkcs11Token& token, std::string pin,
                                                                     std::string id, std::string algorithm,
                                                                     std::string data, std::string signature) {
    log::Span span(kPkcs11Target, "reader_validate_signature");
    auto input =
        signing_input(std::move(pin), std::move(id), std::move(algorithm), std::move(data), signature, false);
    if (!input) co_return TokenOutcome<bool>{input.error()};
    auto validating = with_refresh<bool>(token, [&input](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_validate(std::move(context), slot, *input, may_refresh);
    });
    co_return co_await std::move(validating);
}

}  // namespace vrk::modules::mod_pkcs11
