#include "ds/ds_utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/temporaries.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"
#include "security/device_keys.hpp"

namespace vrk::ds {

namespace fs = std::filesystem;

namespace {

constexpr auto kTarget = kDsUtilsLogTarget;

constexpr fs::perms kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// The one lock of "ds-txs.json" in this process, held from a read to its write.
std::recursive_mutex& store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// Counts run one at a time under the store's lock anyway. They run on one
// thread of their own, so that a burst of counted requests neither holds the
// blocking pool's threads waiting for that lock nor leaves every pool thread's
// allocator arena as large as the biggest store it read and wrote.
boost::asio::thread_pool& counting_thread() {
    store_lock();  // made first, so that it outlives the thread at exit
    static boost::asio::thread_pool thread(1);
    return thread;
}

void debug(const std::string& message) { log::event(kTarget, log::Level::Debug, message); }
void error(const std::string& message) { log::event(kTarget, log::Level::Error, message); }

fs::path store_path(const fs::path& folder) { return folder / std::string(kDsTxsFileName); }

void warn_overflow_once() {
    static std::once_flag warned;
    std::call_once(warned, [] {
        log::event(kTarget, log::Level::Warn,
                   "Usage counters hold " + std::to_string(kMaxCountedEntries) +
                       " entries: new ones are counted under the tag \"" + std::string(kOverflowTag) + "\"");
    });
}

std::string header_or(const http::Request& request, std::string_view name, std::string_view fallback) {
    const auto value = request.headers.first(name);
    if (!value) return std::string(fallback);
    for (const char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::string(fallback);
    }
    return std::string(*value);
}

// The caller's values a count keeps, cut to their bound.
struct Caller {
    std::string user_agent;
    std::string origin;
    std::string tag;
};

Caller caller_of(const http::Request& request) {
    return {get_http_req_user_agent(request), get_http_req_origin(request), get_http_req_vrk_billing_tag(request)};
}

void cut_to_bound(std::string& value) { value.resize(core::cut_utf8(value, kMaxCountedBytes).size()); }

boost::asio::awaitable<Result<void>> count_request(std::string_view operation, DsUseCase use_case,
                                                   const http::Request& request, std::string module,
                                                   fs::path user_folder) {
    log::Span span(kTarget, operation, log::Level::Info, {{"module", module}});
    Caller caller = caller_of(request);
    auto counting = update_counters(std::move(user_folder), std::move(caller.user_agent), use_case, std::move(module),
                                    std::move(caller.origin), std::move(caller.tag));
    co_return co_await std::move(counting);
}

}  // namespace

bool is_registered(const fs::path& user_folder) {
    std::error_code ec;
    static_cast<void>(fs::symlink_status(store_path(user_folder), ec));
    return !ec;
}

namespace {

// How far a store write goes. Every write is whole: the content is flushed
// before the new file takes the name. A count only adds one use to what is
// kept, and one lost in a crash is what an unsynced write would lose, so a
// count does not wait for the folder's sync as well (one disk flush less on
// every counted request). Registrations, synchronisations and resets do.
enum class Settled { whole, durable };

void log_store_exists(bool exists) { debug(std::string("Ds SyncRequest exists: ") + (exists ? "true" : "false")); }
void log_store_path(const fs::path& path) { debug("File path for DS SyncRequest: " + log::quoted(path.native())); }

Result<void, std::string> write_store(const fs::path& user_folder, const SyncRequest& record, Settled settled) {
    log::Span span(kTarget, "write_ds_sync_request_json_to_file");
    const std::string text = to_json(record);
    const fs::path path = store_path(user_folder);
    log_store_path(path);
    const std::lock_guard lock(store_lock());
    if (const std::error_code ec = core::write_file_atomic(
            path, text, kFilePerms, core::AtomicWriteOptions{.sync_folder = settled == Settled::durable}))
        return ec.message();
    return {};
}

}  // namespace

Result<void, std::string> write_ds_sync_request_json_to_file(const fs::path& user_folder, const SyncRequest& record) {
    return write_store(user_folder, record, Settled::durable);
}

Result<SyncRequest, std::string> read_ds_sync_request_to_object(const fs::path& user_folder) {
    log::Span span(kTarget, "read_ds_sync_request_to_object");
    const fs::path path = store_path(user_folder);
    const std::lock_guard lock(store_lock());
    const bool exists = is_registered(user_folder);
    log_store_exists(exists);
    if (!exists) {
        log::event(kTarget, log::Level::Info,
                   "DS Transaction file does not exist, creating new one: " + log::quoted(path.native()));
        auto certificate = security::get_device_x509_cert(user_folder);
        if (certificate) {
            SyncRequest record = new_sync_request(std::move(*certificate));
            if (auto written = write_ds_sync_request_json_to_file(user_folder, record); !written) return written.error();
            debug("DS sync file created");
            return record;
        }
        error("Device X509 certificate is missing, not able to register to DS (as DS is activated)");
    }
    auto text = core::read_file(path);
    if (!text) return std::string("cannot read ") + log::quoted(path.native());
    return read_sync_request(*text);
}

void delete_ds_txs(const fs::path& user_folder) {
    log::Span span(kTarget, "delete_ds_txs");
    const std::lock_guard lock(store_lock());
    std::error_code ec;
    fs::remove(store_path(user_folder), ec);
}

void remove_stale_ds_txs_temporaries(const fs::path& user_folder) {
    const std::string prefix = "." + std::string(kDsTxsFileName) + ".";
    const std::lock_guard lock(store_lock());
    // Before the first use of the store, every temporary of it is left over.
    const auto removed = core::remove_temporaries(user_folder, prefix, [](std::string_view) { return true; });
    for (const std::string& name : removed) debug("Removed a stale temporary file: " + log::quoted(name));
}

void subtract_sent(SyncRequest& stored, const SyncRequest& sent) {
    if (stored.user_agents && sent.user_agents) {
        std::erase_if(stored.user_agents->items, [&](const std::string& agent) {
            return std::find(sent.user_agents->items.begin(), sent.user_agents->items.end(), agent) !=
                   sent.user_agents->items.end();
        });
    }
    if (stored.user_agents && stored.user_agents->items.empty()) stored.user_agents.reset();

    if (stored.txs && sent.txs) {
        // Unsigned counts: what is left of each entry; 0 drops it.
        std::vector<std::uint64_t> left;
        left.reserve(stored.txs->size());
        for (const DeviceTransactions& tx : *stored.txs) left.push_back(tx.counter.value_or(0));
        std::vector<bool> touched(stored.txs->size(), false);
        for (const DeviceTransactions& gone : *sent.txs) {
            std::uint64_t to_remove = gone.counter.value_or(0);
            for (std::size_t i = 0; i < stored.txs->size(); ++i) {
                const DeviceTransactions& tx = (*stored.txs)[i];
                if (tx.module != gone.module || tx.use_case != gone.use_case || tx.label != gone.label ||
                    tx.tag != gone.tag)
                    continue;
                if (touched[i] && left[i] == 0) continue;
                touched[i] = true;
                const std::uint64_t taken = std::min(left[i], to_remove);
                left[i] -= taken;
                to_remove -= taken;
                if (to_remove == 0) break;
            }
        }
        std::vector<DeviceTransactions> kept;
        for (std::size_t i = 0; i < stored.txs->size(); ++i) {
            DeviceTransactions tx = std::move((*stored.txs)[i]);
            if (touched[i]) {
                if (left[i] == 0) continue;
                tx.counter = left[i];
            }
            kept.push_back(std::move(tx));
        }
        stored.txs = std::move(kept);
    }
    if (stored.txs && stored.txs->empty()) stored.txs.reset();
}

Result<void> reset_ds_sync_request(const fs::path& user_folder, const SyncRequest& sent) {
    log::Span span(kTarget, "reset_ds_sync_request");
    const std::lock_guard lock(store_lock());
    auto stored = read_ds_sync_request_to_object(user_folder);
    if (!stored) {
        auto certificate = security::get_device_x509_cert(user_folder);
        if (!certificate) {
            error("DS Transaction file not found, recovery by creating new ds-txs.json file failed: " +
                  log::quoted(user_folder.native()));
            return VRKError::FileNotFoundException;
        }
        if (!write_ds_sync_request_json_to_file(user_folder, new_sync_request(std::move(*certificate)))) {
            error("DS Transaction file 'ds-txs.json' can not be created: " + log::quoted(user_folder.native()));
            return VRKError::FileNotFoundException;
        }
        return {};
    }
    auto certificate = security::get_device_x509_cert(user_folder);
    if (!certificate) return VRKError::CertificateNotFoundError;
    subtract_sent(*stored, sent);
    stored->certificate = std::move(*certificate);
    if (!write_ds_sync_request_json_to_file(user_folder, *stored)) {
        error("DS Transaction file could not be written: " + log::quoted(user_folder.native()));
    }
    return {};
}

std::string get_http_req_user_agent(const http::Request& request) {
    log::Span span(kTarget, "get_http_req_user_agent");
    return header_or(request, "User-Agent", "unknown_user_request");
}

std::string get_http_req_origin(const http::Request& request) {
    log::Span span(kTarget, "get_http_req_origin");
    return header_or(request, "Origin", "unknown_origin");
}

std::string get_http_req_vrk_billing_tag(const http::Request& request) {
    log::Span span(kTarget, "get_http_req_vrk_billing_tag");
    return header_or(request, "x-vrk-billing-tag", "_untagged_");
}

bool add_count(SyncRequest& record, const std::string& user_agent, DsUseCase use_case, const std::string& module,
               const std::string& origin, const std::string& tag, const std::string& today) {
    bool overflow = false;
    if (!record.user_agents) record.user_agents.emplace();
    auto& agents = record.user_agents->items;
    if (agents.size() >= kMaxCountedEntries && std::find(agents.begin(), agents.end(), user_agent) == agents.end()) {
        overflow = true;
        record.user_agents->insert(std::string(kOverflowTag));
    } else {
        record.user_agents->insert(user_agent);
    }

    if (!record.txs) record.txs.emplace();
    auto count_in = [&](const std::string& key) {
        for (DeviceTransactions& tx : *record.txs) {
            if (tx.module == module && tx.use_case == use_case && tx.label == origin && tx.tag == key) {
                tx.counter = tx.counter ? *tx.counter + 1 : 1;
                tx.tx_date = today;
                return true;
            }
        }
        return false;
    };
    if (count_in(tag)) return overflow;
    std::string key = tag;
    if (record.txs->size() >= kMaxCountedEntries) {
        overflow = true;
        key = kOverflowTag;
        if (count_in(key)) return overflow;
    }
    record.txs->push_back(DeviceTransactions{origin, 1, module, use_case, today, std::move(key)});
    return overflow;
}

std::string local_day(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    char text[16];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, n);
}

struct StagedCount::Made {
    core::FileHold held;      // the store it was made from, held open,
    struct stat status {};    // its status when it was read,
    std::string source;       // and the text read
    std::string certificate;  // the device certificate it carries
    std::string today;        // the day it counts on
    core::StagedFile file;    // the store after the count, flushed
};

StagedCount::StagedCount() = default;
StagedCount::StagedCount(std::unique_ptr<Made> made) : made_(std::move(made)) {}
StagedCount::StagedCount(StagedCount&& other) noexcept = default;
StagedCount& StagedCount::operator=(StagedCount&& other) noexcept {
    if (this != &other) {
        StagedCount dropped(std::move(*this));
        made_ = std::move(other.made_);
    }
    return *this;
}
void StagedCount::drop_here() { made_.reset(); }
StagedCount::~StagedCount() {
    if (!made_) return;
    // Removing the temporary file is file work: on the counting thread.
    boost::asio::post(counting_thread(), [made = std::move(made_)] {});
}

namespace {

// A count's replaced store, held open while the new one was renamed over it,
// is let go after the count's job (the request has its answer meanwhile):
// freeing its storage, which on a file system that discards freed blocks
// costs most of a rename, is off the request's path.
void let_go_after_answer(core::FileHold replaced) {
    boost::asio::post(counting_thread(), [replaced = std::move(replaced)] {});
}

// The staged store takes its place when the store, the device certificate
// and the day are still those it was made from; the lines are those of a
// count's read and write. False (nothing done) otherwise. The store is the
// one staged from while its name still leads to the file held open since
// (a write replaces the file, and one held open keeps its inode number) and
// that file still holds the text read; the certificate is the one the key
// owner holds now (a rotation replaces it). Neither file is opened again.
bool take_staged(StagedCount::Made& made, const fs::path& user_folder, const std::string& today) {
    if (made.today != today) return false;
    const fs::path path = store_path(user_folder);
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != made.status.st_dev || now.st_ino != made.status.st_ino ||
        !core::file_holds(made.held.get(), made.source))
        return false;
    const auto certificate = security::cached_device_x509_cert(user_folder);
    if (!certificate || *certificate != made.certificate) return false;
    {
        log::Span span(kTarget, "read_ds_sync_request_to_object");
        log_store_exists(true);
    }
    std::error_code placed;
    {
        log::Span span(kTarget, "write_ds_sync_request_json_to_file");
        log_store_path(path);
        placed = made.file.place();
    }
    if (placed) error("DS Transaction file could not be written: " + log::quoted(user_folder.native()));
    let_go_after_answer(std::move(made.held));
    return true;
}

// One count, on the counting thread: the whole read, change and write under
// the store's lock, so counts that meet add up.
Result<void> count_here(const fs::path& user_folder, const std::string& user_agent, DsUseCase use_case,
                        const std::string& module, const std::string& origin, const std::string& tag,
                        StagedCount staged) {
    const std::string today = local_day(std::time(nullptr));
    const std::lock_guard lock(store_lock());
    if (staged && take_staged(*staged.made(), user_folder, today)) return {};
    staged.drop_here();
    auto record = read_ds_sync_request_to_object(user_folder);
    if (!record) {
        error("DS Transaction file not found: " + log::quoted(user_folder.native()));
        return {};
    }
    if (add_count(*record, user_agent, use_case, module, origin, tag, today)) warn_overflow_once();
    auto certificate = security::get_device_x509_cert(user_folder);
    if (!certificate) return VRKError::CertificateNotFoundError;
    record->certificate = std::move(*certificate);
    core::FileHold replaced = core::hold_file(store_path(user_folder));
    if (!write_store(user_folder, *record, Settled::whole)) {
        error("DS Transaction file could not be written: " + log::quoted(user_folder.native()));
    }
    let_go_after_answer(std::move(replaced));
    return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> update_counters(fs::path user_folder, std::string user_agent,
                                                     DsUseCase use_case, std::string module, std::string origin,
                                                     std::string tag) {
    log::Span span(kTarget, "update_counters");
    for (std::string* value : {&user_agent, &module, &origin, &tag}) cut_to_bound(*value);
    auto job = [&] { return count_here(user_folder, user_agent, use_case, module, origin, tag, StagedCount()); };
    co_return co_await core::on_pool(counting_thread(), std::move(job));
}

core::PoolJob<StagedCount> stage_counters_sign(const http::Request& request, std::string module,
                                               fs::path user_folder) {
    Caller caller = caller_of(request);
    for (std::string* value : {&caller.user_agent, &module, &caller.origin, &caller.tag}) cut_to_bound(*value);
    // What count_here does up to its write, quietly; any step that would
    // write a line or fail leaves the count to count_here.
    auto job = [caller = std::move(caller), module = std::move(module),
                user_folder = std::move(user_folder)]() -> StagedCount {
        auto made = std::make_unique<StagedCount::Made>();
        made->today = local_day(std::time(nullptr));
        const std::lock_guard lock(store_lock());
        const fs::path path = store_path(user_folder);
        std::optional<std::string> text = core::read_file(path, made->held, &made->status);
        if (!text) return StagedCount();
        auto record = read_sync_request(*text);
        if (!record) return StagedCount();
        if (add_count(*record, caller.user_agent, DsUseCase::SIGN, module, caller.origin, caller.tag, made->today))
            return StagedCount();
        auto certificate = security::get_device_x509_cert(user_folder);
        if (!certificate) return StagedCount();
        record->certificate = *certificate;
        if (core::StagedFile::stage(path, to_json(*record), kFilePerms, made->file)) return StagedCount();
        made->source = std::move(*text);
        made->certificate = std::move(*certificate);
        return StagedCount(std::move(made));
    };
    return core::start_on_pool(counting_thread(), std::move(job));
}

core::PoolJob<Result<void>> start_counters_sign(const http::Request& request, std::string module,
                                                fs::path user_folder, StagedCount staged) {
    log::Span span(kTarget, "update_counters_sign", log::Level::Info, {{"module", module}});
    log::Span counting(kTarget, "update_counters");
    Caller caller = caller_of(request);
    for (std::string* value : {&caller.user_agent, &module, &caller.origin, &caller.tag}) cut_to_bound(*value);
    auto job = [caller = std::move(caller), module = std::move(module), user_folder = std::move(user_folder),
                staged = std::move(staged)]() mutable {
        return count_here(user_folder, caller.user_agent, DsUseCase::SIGN, module, caller.origin, caller.tag,
                          std::move(staged));
    };
    return core::start_on_pool(counting_thread(), std::move(job));
}

#define VRK_DS_COUNTER(operation, use_case)                                                                   \
    boost::asio::awaitable<Result<void>> operation(const http::Request& request, std::string module,        \
                                                   fs::path user_folder) {                                   \
        auto counting = count_request(#operation, use_case, request, std::move(module), std::move(user_folder)); \
        co_return co_await std::move(counting);                                                              \
    }

VRK_DS_COUNTER(update_counters_authenticate, DsUseCase::AUTHENTICATE)
VRK_DS_COUNTER(update_counters_sign, DsUseCase::SIGN)
VRK_DS_COUNTER(update_counters_read, DsUseCase::READ)
VRK_DS_COUNTER(update_counters_verify_pin, DsUseCase::VERIFY_PIN)
VRK_DS_COUNTER(update_counters_reset_pin, DsUseCase::RESET_PIN)
VRK_DS_COUNTER(update_counters_update_pin, DsUseCase::UPDATE_PIN)
VRK_DS_COUNTER(update_counters_download, DsUseCase::DOWNLOAD)
VRK_DS_COUNTER(update_counters_upload, DsUseCase::UPLOAD)

#undef VRK_DS_COUNTER

}  // namespace vrk::ds
