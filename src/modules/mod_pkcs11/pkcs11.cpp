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



void forget_library(const ContextHandle& context) {
    ContextHandle dropped;  // released after the lock, on the pool
    auto& libraries = kept_libraries();
    std::lock_guard lock(libraries.mutex);
    const auto it = libraries.by_path.find(context->path());
    if (it == libraries.by_path.end()) return;
    dropped = std::move(it->second->held);
    libraries.by_path.erase(it);
}







bool settle(const ContextHandle& context, const reader_lib::Error& failure, bool may_refresh) {
    if (may_refresh && failure.is_token_gone()) return true;
    if (failure.is_library_failure()) forget_library(context);
    return false;
}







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
    auto listing = list_slots_ahead(context).outcome();
    SlotListing listed = co_await std::move(listing);
    auto matching = match_slot_for_reader(std::move(context), std::move(reader_name), std::move(listed));
    co_return co_await std::move(matching);
}

core::PoolJob<SlotListing> list_slots_ahead(ContextHandle context) {
    auto job = [context = std::move(context)]() -> SlotListing {
        auto listed = reader_lib::list_slots(context);
        if (!listed) return std::nullopt;
        return std::move(*listed);
    };
    return core::start_on_pool(core::blocking_pool(), std::move(job));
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

}  // namespace vrk::modules::mod_pkcs11
