/*
 * Describes entries below type folders without changing them. Handlers resolve the request to
 * places through `prologue` and the store, then run a job on the blocking pool that opens entries
 * and turns each into a record with `describe`. The listings share one visitor, which appends to
 * the answer's list and finds the type by the folder's index. Jobs borrow from the waiting
 * coroutine's frame, so what they refer to must be declared there before the await.
 */
#include "modules/mod_filex/filex_info.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/text_cut.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_request.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using core::page_path::split_relative;

namespace {

// Listings answer a missing store FileExchangeException, file information ConfigurationError.
constexpr StoreAnswers kListStore{VRKError::FileExchangeException, VRKError::ConfigurationError};
// Both cases answer alike, so a page cannot tell a missing store from an unreadable one here.
constexpr StoreAnswers kInfoStore{VRKError::ConfigurationError, VRKError::ConfigurationError};

void info(std::string_view message) { log::event(kInfoTarget, log::Level::Info, message); }

// The record of what `probe` opened (O_PATH), answered as the path `text`:
// the object there, or the values of a path that cannot be examined when
// nothing was opened.
FileInfoResponse describe(const core::page_path::Opened& probe, std::string text, FileNames names,
                          gen_api::PlatformKind kind) {
    // Two paths go in: `text` is what the page is shown, while `proc_path` is what gets examined,
    // so the values belong to the object that was opened.
    if (probe) {
        return to_file_info(std::move(names.entity), std::move(names.type), std::move(names.name),
                            std::move(names.rel_path), fs::path(std::move(text)), kind, fs::path(probe.fd.proc_path()));
    }
    // Fields not set here keep the defaults of FileInfoResponse.
    FileInfoResponse unexamined;
    unexamined.name = std::move(names.name);
    unexamined.path = std::move(text);
    unexamined.rel_path = std::move(names.rel_path);
    unexamined.last_modification_time = format_time(std::chrono::system_clock::now());
    unexamined.entity = std::move(names.entity);
    unexamined.type = std::move(names.type);
    return unexamined;
}

// A visit that adds each entry's record to `files`: the entity and the type
// of its folder's index in `types`, the relPath given.
Visit described_into(std::vector<FileInfoResponse>& files, const std::string& entity,
                     std::span<const std::string> types, const std::vector<std::string>& rel_path,
                     gen_api::PlatformKind kind) {
    // The visitor owns nothing: `files`, `entity`, `rel_path` and the array behind `types` must
    // outlive it, and `types` needs an element for each folder index it is called with.
    return [&files, &entity, types, &rel_path, kind](std::size_t folder, const std::string& name, std::string text,
                                                     const core::page_path::Opened& opened) {
        files.push_back(describe(opened, std::move(text), FileNames{entity, types[folder], name, rel_path}, kind));
    };
}

// The answer of the entry's folder, then the entry's record.
struct Seen {
    // Kept apart from the record's error because `answered` returns a folder error before logging
    // and an entry error after it.
    Result<void> folder;
    Result<FileInfoResponse> record = VRKError::FileExchangeException;
};
Seen inspected_record(const Below& at, std::span<const std::string> file, FileNames names,
                      gen_api::PlatformKind kind) {
    // `inspect` reports on two levels: a folder failure ends the matter, an entry failure goes
    // into `record`, and an entry that was merely not found is still described.
    auto inspected = inspect(at, file);
    if (!inspected.folder) return Seen{inspected.folder.error(), VRKError::FileExchangeException};
    if (!inspected.entry) return Seen{{}, inspected.entry.error()};
    return Seen{{}, describe(*inspected.entry, std::move(inspected.path), std::move(names), kind)};
}

// The answer of file information: the folder's, else the record, once the
// request is logged.
Result<FileInfoResponse> answered(Seen seen, const GetFileInfoRequest& request) {
    // Must come first: when the folder failed, `record` holds only a filler error.
    if (!seen.folder) return seen.folder.error();
    info("Get info for file with name " + core::logged_page_text(request.file_name) + " from entity:[" +
         core::logged_page_text(request.entity) + "] - type:[" + core::logged_page_text(request.type) + "]");
    return std::move(seen.record);
}

}  // namespace

std::vector<std::string> page_of(std::vector<std::string> names, const PageQuery& query) {
    // Without both values the names are returned unsorted, even when `sort` is given.
    if (!query.start || !query.size) return names;
    if (query.sort == SortOrder::DESC) {
        std::stable_sort(names.begin(), names.end(), std::greater<>());
    } else {
        std::stable_sort(names.begin(), names.end());
    }
    const std::uint64_t count = names.size();
    const std::uint64_t begin = std::min(*query.start, count);
    // With 10 names, start 8 and size 5, begin is 8 and end is 8 + min(5, 2) = 10, so two names
    // remain; start 12 is clamped to 10 and gives an empty page. Adding the smaller of size and
    // what is left, instead of start + size, keeps huge values from overflowing.
    const std::uint64_t end = begin + std::min(*query.size, count - begin);
    return std::vector<std::string>(std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(begin)),
                                    std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(end)));
}

awaitable<Result<FilesListResponse>> post_list_type_content(gen_api::Ctx& ctx,
                                                            gen_api::Json<ListTypeContentRequest> body,
                                                            gen_api::Query<PageQuery> query) {
    const auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    auto scope = co_await prologue(ctx, below.has_value(), kListStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    const auto kind = ctx.app.platform;
    const auto rel_path = request.rel_path.value_or(std::vector<std::string>{});
    // A reference into `found`, which stays in this frame until the job is done.
    const auto& entity = found->first.entity;
    // The visitor wants a type for each folder index; a span of one covers the single folder
    // listed here, at index 0.
    const std::span<const std::string> type(&found->second.entity_type, 1);
    FilesListResponse list;
    auto job = [&] {
        // Paging works on bare names, so it is given to `list_folder` as a function and needs no
        // records.
        const auto page = [&query](std::vector<std::string> names) { return page_of(std::move(names), query.value); };
        return list_folder(at, page, described_into(list.files, entity, type, rel_path, kind));
    };
    const Listing listing = co_await core::on_blocking_pool(job);
    // A folder that fails is answered before the log line, a failure among its entries after it.
    if (!listing.folder) co_return listing.folder.error();
    info("Get content for entity:[" + core::logged_page_text(request.entity) + "] - type:[" +
         core::logged_page_text(request.type) + "]");
    if (!listing.entries) co_return listing.entries.error();
    // Counts the records in this answer, not the names before paging.
    list.total = list.files.size();
    co_return list;
}

awaitable<Result<FilesListResponse>> post_list_content(gen_api::Ctx& ctx, gen_api::Json<ListContentRequest> body,
                                                       gen_api::Query<PageQuery>) {
    // The body holds no path to judge, hence the constant true.
    auto scope = co_await prologue(ctx, true, kListStore);
    if (!scope) co_return scope.error();
    auto entity = get_entity(scope->store->entities, scope->origin, body.value.entity);
    if (!entity) co_return VRKError::EntityException;
    // Filled in step with `types`: the visitor uses a folder's index to pick its type, so an
    // element added to one list alone would mislabel records.
    std::vector<Below> folders;
    std::vector<std::string> types;
    for (const auto& type : entity->types) {
        folders.push_back(scope->below(type.path, {}));
        types.push_back(type.entity_type);
    }
    const auto kind = ctx.app.platform;
    // Entries are listed straight from the type folders, so their records carry an empty relPath.
    const std::vector<std::string> no_rel_path;
    FilesListResponse list;
    auto job = [&] { return list_type_folders(folders, described_into(list.files, entity->entity, types, no_rel_path, kind)); };
    // An error here answers the whole request, and records already gathered are dropped.
    if (auto listed = co_await core::on_blocking_pool(job); !listed) co_return listed.error();
    list.total = list.files.size();
    co_return list;
}

awaitable<Result<FileInfoResponse>> post_file_info(gen_api::Ctx& ctx, gen_api::Json<GetFileInfoRequest> body) {
    const auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    const auto file = split_relative(request.file_name);
    // The file name is split like a path and judged together with relPath before the store is
    // used.
    auto scope = co_await prologue(ctx, below && file, kInfoStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    const auto kind = ctx.app.platform;
    auto job = [&] {
        // The record repeats the page's fileName and relPath, but takes entity and type from the
        // store.
        FileNames names{found->first.entity, found->second.entity_type, request.file_name,
                        request.rel_path.value_or(std::vector<std::string>{})};
        return inspected_record(at, *file, std::move(names), kind);
    };
    auto seen = co_await core::on_blocking_pool(job);
    // Logging waits until the job is back, on the coroutine's side rather than in the pool.
    co_return answered(std::move(seen), request);
}

}  // namespace vrk::modules::mod_filex
