#include "modules/mod_filex/filex_info.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <span>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_request.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using core::page_path::Closed;
using core::page_path::Fd;
using core::page_path::open_beneath;
using core::page_path::split_relative;

namespace {

// Listings answer a missing store FileExchangeException, file information ConfigurationError.
constexpr StoreAnswers kListStore{VRKError::FileExchangeException, VRKError::ConfigurationError};
constexpr StoreAnswers kInfoStore{VRKError::ConfigurationError, VRKError::ConfigurationError};

void info(std::string_view message) { log::event(kInfoTarget, log::Level::Info, message); }

// The names of the entries directly inside the opened folder, in the order
// the system gives them ("." and ".." left out).
Result<std::vector<std::string>, std::error_code> entry_names(const Fd& folder) {
    const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code error(errno, std::generic_category());
        ::close(fd);
        return error;
    }
    std::vector<std::string> names;
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) error = std::error_code(errno, std::generic_category());
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (error) return error;
    return names;
}

// The entries of the opened folder a page may name: not hidden (listing the
// home folder leaves out ".ssh"), outside the closed trees (listing "/"
// leaves out "proc"; listing the home folder leaves out the user folder).
std::vector<std::string> reachable(const Fd& folder, std::vector<std::string> names, const Closed& closed) {
    std::erase_if(names, [&](const std::string& name) {
        if (core::page_path::is_hidden(name)) return true;
        return core::page_path::out_of_reach(open_beneath(folder.get(), std::span(&name, 1), O_PATH, closed).error);
    });
    return names;
}

// The record of what `probe` opened (O_PATH), answered as the path `text`:
// the object there, or the values of a path that cannot be examined when
// nothing was opened.
FileInfoResponse describe(const core::page_path::Opened& probe, std::string text, FileNames names,
                          gen_api::PlatformKind kind) {
    if (probe) {
        return to_file_info(std::move(names.entity), std::move(names.type), std::move(names.name),
                            std::move(names.rel_path), fs::path(std::move(text)), kind, fs::path(probe.fd.proc_path()));
    }
    FileInfoResponse unexamined;
    unexamined.name = std::move(names.name);
    unexamined.path = std::move(text);
    unexamined.rel_path = std::move(names.rel_path);
    unexamined.last_modification_time = format_time(std::chrono::system_clock::now());
    unexamined.entity = std::move(names.entity);
    unexamined.type = std::move(names.type);
    return unexamined;
}

// The records of the entries `names` of the opened folder `at`; nothing when
// a name or path is not UTF-8 text. An entry that has moved into a closed
// tree since it was listed is left out; a link whose target lies outside the
// folder is shown as a path that cannot be examined.
std::optional<std::vector<FileInfoResponse>> describe_entries(const Fd& folder, const Below& at,
                                                              const std::vector<std::string>& names,
                                                              const std::string& entity, const std::string& type,
                                                              const std::vector<std::string>& rel_path,
                                                              gen_api::PlatformKind kind) {
    std::vector<FileInfoResponse> files;
    files.reserve(names.size());
    for (const auto& name : names) {
        std::string text = at.then(std::span(&name, 1)).text();
        if (!unicode::is_valid_utf8(text)) return std::nullopt;
        auto probe = open_beneath(folder.get(), std::span(&name, 1), O_PATH, at.closed);
        if (core::page_path::out_of_reach(probe.error)) continue;
        files.push_back(describe(probe, std::move(text), FileNames{entity, type, name, rel_path}, kind));
    }
    return files;
}

}  // namespace

std::vector<std::string> page_of(std::vector<std::string> names, const PageQuery& query) {
    if (!query.start || !query.size) return names;
    if (query.sort == SortOrder::DESC) {
        std::stable_sort(names.begin(), names.end(), std::greater<>());
    } else {
        std::stable_sort(names.begin(), names.end());
    }
    const std::uint64_t count = names.size();
    const std::uint64_t begin = std::min(*query.start, count);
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
    auto opening = co_await core::on_blocking_pool([&at] { return open_readable(at); });
    if (!opening) co_return opening.error();
    const Fd folder = std::move(*opening);
    info("Get content for entity:[" + core::logged_page_text(request.entity) + "] - type:[" +
         core::logged_page_text(request.type) + "]");
    const auto kind = ctx.app.platform;
    const auto rel_path = request.rel_path.value_or(std::vector<std::string>{});
    co_return co_await core::on_blocking_pool([&]() -> Result<FilesListResponse> {
        auto names = entry_names(folder);
        if (!names) return VRKError::ReadAccessException;
        const auto page = page_of(reachable(folder, std::move(*names), at.closed), query.value);
        auto files = describe_entries(folder, at, page, found->first.entity, found->second.entity_type, rel_path, kind);
        if (!files) return VRKError::FileExchangeException;
        FilesListResponse list{std::move(*files), 0};
        list.total = list.files.size();
        return list;
    });
}

awaitable<Result<FilesListResponse>> post_list_content(gen_api::Ctx& ctx, gen_api::Json<ListContentRequest> body,
                                                       gen_api::Query<PageQuery>) {
    auto scope = co_await prologue(ctx, true, kListStore);
    if (!scope) co_return scope.error();
    auto entity = get_entity(scope->store->entities, scope->origin, body.value.entity);
    if (!entity) co_return VRKError::EntityException;
    const auto kind = ctx.app.platform;
    co_return co_await core::on_blocking_pool([&]() -> Result<FilesListResponse> {
        FilesListResponse list;
        for (const auto& type : entity->types) {
            // A type folder that is missing, or out of reach, is skipped.
            const Below at = scope->below(type.path, {});
            auto folder = core::page_path::open_folder(at.folder, at.closed);
            if (!folder) continue;
            auto names = entry_names(folder.fd);
            if (!names) continue;
            const auto shown = reachable(folder.fd, std::move(*names), at.closed);
            auto files = describe_entries(folder.fd, at, shown, entity->entity, type.entity_type, {}, kind);
            if (!files) return VRKError::FileExchangeException;
            std::move(files->begin(), files->end(), std::back_inserter(list.files));
        }
        list.total = list.files.size();
        return list;
    });
}

awaitable<Result<FileInfoResponse>> post_file_info(gen_api::Ctx& ctx, gen_api::Json<GetFileInfoRequest> body) {
    const auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    const auto file = split_relative(request.file_name);
    auto scope = co_await prologue(ctx, below && file, kInfoStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    auto opening = co_await core::on_blocking_pool([&at] { return open_readable(at); });
    if (!opening) co_return opening.error();
    const Fd folder = std::move(*opening);
    info("Get info for file with name " + core::logged_page_text(request.file_name) + " from entity:[" +
         core::logged_page_text(request.entity) + "] - type:[" + core::logged_page_text(request.type) + "]");
    FileNames names{found->first.entity, found->second.entity_type, request.file_name,
                    request.rel_path.value_or(std::vector<std::string>{})};
    const auto kind = ctx.app.platform;
    co_return co_await core::on_blocking_pool([&]() -> Result<FileInfoResponse> {
        auto probe = reach(folder.get(), *file, O_PATH, at.closed);
        if (!probe) return probe.error();
        return describe(*probe, at.then(*file).text(), std::move(names), kind);
    });
}

}  // namespace vrk::modules::mod_filex
