/*
 * Carries out changes to the stored bindings from an origin's (entity, type) to a folder. The
 * create and update routes, chooser or not, end in bind_folder, which judges the folder, merges it
 * into the entities and writes them back; the chooser routes get their folder from choose_folder
 * first. Deleting and resetting skip the folder work and edit the entity list directly. The
 * writers share one lock, taken before their job goes to the blocking pool, and start from
 * read_for_change, so two changes made here cannot overwrite each other's result.
 */
#include "modules/mod_filex/filex_ops.hpp"

#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "modules/mod_filex/filex_place.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using core::page_path::Closed;

namespace {

void debug(std::string_view message) { log::event(kStoreTarget, log::Level::Debug, message); }

// The chosen folder, canonical; NotificationException for every other outcome.
awaitable<Result<fs::path>> choose_folder(Timeout timeout, std::optional<fs::path> start, ChooserSettings chooser) {
    auto choosing = mod_dialogs::dialogs_api::show_dir_chooser(timeout, std::move(start), chooser.os,
                                                               std::move(chooser.environment),
                                                               std::string(kChooserTitle),
                                                               std::string(kChooserMessage), std::move(chooser.target));
    auto chosen = co_await std::move(choosing);
    // Two layers can fail: the outer one is an error of the chooser, the inner one an answer
    // without a folder. Both end alike for the caller.
    if (!chosen || !*chosen) co_return VRKError::NotificationException;
    const fs::path picked(**chosen);
    // Resolving the path touches the file system, so it runs on the pool. The reference to
    // `picked` holds because this coroutine stays suspended until the job is done.
    auto job = [&picked] { return core::page_path::canonical_absolute(picked); };
    auto canonical = co_await core::on_blocking_pool(job);
    if (!canonical) co_return VRKError::NotificationException;
    co_return std::move(*canonical);
}

// The store as a change starts from: what the request read earlier while the
// file is still the one it read (no read again), else read now; entities that
// share a pair merged (see merge_duplicates), so that no change drops the
// types of a duplicate.
Result<std::optional<FileExchangeConfig>, StoreError> read_for_change(const fs::path& user_folder,
                                                                      std::optional<StoreRead> earlier = std::nullopt) {
    // Two kinds of nothing are kept apart: an error means the store could not be read, a success
    // holding no config means there is no stored config to start from.
    Result<std::optional<FileExchangeConfig>, StoreError> read = std::optional<FileExchangeConfig>();
    // Callers hold the store's lock here, so the stamp cannot go stale through another change made
    // under it. A chooser may have been open since the earlier read; a differing stamp discards
    // that read.
    if (earlier && store_stamp(user_folder) == earlier->stamp) {
        read = std::move(earlier->config);
    } else {
        read = read_file_exchange_config(user_folder);
    }
    // Merged in memory only: the file keeps its duplicates until a caller writes.
    if (read && *read) (*read)->entities = merge_duplicates(std::move((*read)->entities));
    return read;
}

bool names_fit(std::string_view entity, std::string_view type) { return name_fits(entity) && name_fits(type); }

}  // namespace

namespace {

// One bind of a type: who asks, what is bound, and what the request already
// knows: its read of the store (`earlier`) and its places out of reach
// (`closed`; looked up when absent).
struct Bind {
    fs::path user_folder;
    std::string origin;
    std::string entity;
    std::string type;
    // Folders the caller means to make below the bound one. They are only judged here, not made.
    std::optional<std::vector<std::string>> makes;
    std::optional<StoreRead> earlier;
    std::optional<Closed> closed;
};

awaitable<Result<TypeStatusResponse>> bind_folder(Bind bind, fs::path asked, gen_api::PlatformKind kind) {
    log::Span span(kStoreTarget, "create_type");
    // Held until the coroutine returns, so it spans the whole job: releasing it between read and
    // write would let another change slip in and be lost.
    auto guard = co_await store_lock().lock();
    auto job = [&]() -> Result<TypeStatusResponse> {
        // bind_chosen has checked this already, but create_type arrives here without a check.
        if (!names_fit(bind.entity, bind.type)) return VRKError::InvalidInput;
        // Judged as opened; stored as the place the kernel opened.
        const Closed closed = bind.closed ? std::move(*bind.closed) : closed_trees(bind.user_folder);
        const auto opened = core::page_path::open_bound(asked, closed);
        if (core::page_path::out_of_reach(opened.error)) return VRKError::InvalidInput;
        // Falls back to the path as asked when it cannot be opened for a reason other than reach,
        // or when the opened place cannot be told. Otherwise a link /a/link to /a/docs is stored
        // as /a/docs, so turning the link elsewhere later does not move the binding.
        fs::path folder = std::move(asked);
        if (opened) {
            if (auto place = core::page_path::place_of(opened.fd.get())) folder = std::move(*place);
            if (bind.makes && making_refused(opened.fd.get(), *bind.makes, closed)) return VRKError::InvalidInput;
        }
        auto read = read_for_change(bind.user_folder, std::move(bind.earlier));
        if (!read) return VRKError::ConfigurationError;
        // Without a stored config the change starts from an empty list, so the first bind creates
        // it. `stored` stays unchanged, as the count check below compares against it.
        const std::vector<Entity> stored = *read ? std::move(**read).entities : std::vector<Entity>{};
        const std::string& origin = bind.origin;
        const FileExchangeConfig changed{with_type(stored, origin, bind.entity, EntityType{bind.type, folder.string()})};
        // An origin's types are bounded like the store: refused as a write that cannot be made.
        const std::size_t held = types_of_origin(changed.entities, origin);
        // Refused only when the change itself adds a type beyond the limit. With a limit of N,
        // going from N to N + 1 is refused, while an origin already at N + 2 may still rebind a
        // type, since its count stays N + 2.
        if (held > kMaxTypesPerOrigin && held > types_of_origin(stored, origin)) return VRKError::ConfigurationError;
        if (!write_file_exchange_config(bind.user_folder, changed)) return VRKError::ConfigurationError;
        debug("Filex successfully writen to file");
        // Described after the write, from the folder as stored rather than as asked.
        return TypeStatusResponse{origin,    bind.entity,          bind.type,        folder.string(),
                                  access_mode(folder, kind), check_status(folder), calc_size(folder)};
    };
    auto result = co_await core::on_blocking_pool(job);
    co_return result;
}

awaitable<Result<TypeStatusResponse>> bind_chosen(Bind bind, Timeout timeout, std::optional<fs::path> start,
                                                  ChooserSettings chooser) {
    log::Span span(kStoreTarget, "create_type_using_modal");
    if (!names_fit(bind.entity, bind.type)) co_return VRKError::InvalidInput;  // before the user is asked
    // Copied out first, because `chooser` is moved into the call below.
    const gen_api::PlatformKind kind = chooser.os;
    auto choosing = choose_folder(timeout, std::move(start), std::move(chooser));
    auto chosen = co_await std::move(choosing);
    // Nothing has been locked or written yet, so a failed choice leaves the store as it was.
    if (!chosen) co_return chosen.error();
    co_return co_await bind_folder(std::move(bind), std::move(*chosen), kind);
}

}  // namespace

awaitable<Result<TypeStatusResponse>> create_type(fs::path user_folder, std::string origin, std::string entity,
                                                  std::string type, fs::path asked, gen_api::PlatformKind kind,
                                                  std::optional<std::vector<std::string>> makes,
                                                  std::optional<StoreRead> earlier) {
    // No places out of reach are handed over, so bind_folder looks them up inside its job.
    Bind bind{std::move(user_folder), std::move(origin), std::move(entity), std::move(type),
              std::move(makes),       std::move(earlier), std::nullopt};
    co_return co_await bind_folder(std::move(bind), std::move(asked), kind);
}

awaitable<Result<TypeStatusResponse>> create_type_using_modal(fs::path user_folder, std::string origin,
                                                              std::string entity, std::string type, Timeout timeout,
                                                              std::optional<fs::path> start, ChooserSettings chooser,
                                                              std::optional<std::vector<std::string>> makes,
                                                              std::optional<StoreRead> earlier) {
    Bind bind{std::move(user_folder), std::move(origin), std::move(entity), std::move(type),
              std::move(makes),       std::move(earlier), std::nullopt};
    co_return co_await bind_chosen(std::move(bind), timeout, std::move(start), std::move(chooser));
}

awaitable<Result<TypeFolder>> stored_or_chosen(const Scope& scope, fs::path user_folder, std::string entity,
                                               std::string type, bool create, ChooserSettings chooser) {
    if (scope.store) {
        // Answered from the request's own read, without the lock or a fresh read. `entity` and
        // `type` are still whole if nothing is found, as the bind below needs them.
        if (auto found = get_entity_by_type(scope.store->entities, scope.origin, entity, type))
            co_return TypeFolder{found->first.entity, std::move(type), found->second.path, false};
    }
    if (!create) co_return VRKError::TypeException;
    Bind bind{std::move(user_folder), scope.origin, std::move(entity), std::move(type),
              std::nullopt,           scope.read(), scope.closed};
    // The two empty arguments mean the configured time-out and no starting folder.
    auto created = co_await bind_chosen(std::move(bind), std::nullopt, std::nullopt, std::move(chooser));
    if (!created) co_return created.error();
    co_return TypeFolder{std::move(created->entity), std::move(created->type), std::move(created->path), true};
}

awaitable<Result<TypeStatusResponse>> update_type_using_modal(fs::path user_folder, std::string origin,
                                                              std::string entity, std::string type, Timeout timeout,
                                                              ChooserSettings chooser) {
    log::Span span(kStoreTarget, "update_type_using_modal");
    // Read without the lock, merely to find the current folder; the bind checks the stamp again
    // under the lock.
    auto job = [&] { return read_store(user_folder); };
    auto read = co_await core::on_blocking_pool(job);
    // Unlike creating, updating needs a stored config: without one there is no type to rebind.
    if (!read || !read->config) co_return VRKError::ConfigurationError;
    auto found = get_entity_by_type(read->config->entities, origin, entity, type);
    if (!found) co_return VRKError::TypeException;
    const gen_api::PlatformKind kind = chooser.os;
    // A folder out of reach is not shown: the chooser opens where it likes.
    std::optional<fs::path> start(found->second.path);
    // Uses `user_folder` by reference, so it must finish before the move into create_type below.
    auto judging = [&] { return type_out_of_reach(found->second.path, closed_trees(user_folder)); };
    if (co_await core::on_blocking_pool(judging)) start.reset();
    auto choosing = choose_folder(timeout, std::move(start), std::move(chooser));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    // Hands over the read made before the chooser opened; it is used only if the file's stamp is
    // still the same, so changes made meanwhile are kept.
    auto creating = create_type(std::move(user_folder), std::move(origin), std::move(entity), std::move(type),
                                std::move(*chosen), kind, std::nullopt, std::move(*read));
    co_return co_await std::move(creating);
}

awaitable<bool> delete_type(fs::path user_folder, std::string origin, std::string entity, std::string type) {
    log::Span span(kStoreTarget, "delete_type");
    auto guard = co_await store_lock().lock();
    auto job = [&] {
        auto read = read_for_change(user_folder);
        if (!read) return false;
        if (!*read) return true;
        auto changed = without_type((*read)->entities, origin, entity, type);
        // Nothing to remove counts as success and skips the write, so merged duplicates are not
        // saved either.
        if (!changed) return true;
        if (!write_file_exchange_config(user_folder, FileExchangeConfig{std::move(*changed)})) return false;
        debug("Filex successfully writen to file");
        return true;
    };
    co_return co_await core::on_blocking_pool(job);
}

awaitable<bool> reset_origin(fs::path user_folder, std::string origin) {
    log::Span span(kStoreTarget, "reset_origin");
    auto guard = co_await store_lock().lock();
    auto job = [&] {
        auto read = read_for_change(user_folder);
        if (!read) return false;
        if (!*read) return true;
        // Written back even if the origin held nothing, unlike in delete_type.
        const FileExchangeConfig changed{remove_app_id((*read)->entities, origin)};
        // The cast gives this return the same type as the others, which the lambda's deduced
        // return type requires.
        return static_cast<bool>(write_file_exchange_config(user_folder, changed));
    };
    co_return co_await core::on_blocking_pool(job);
}

}  // namespace vrk::modules::mod_filex
