#include "modules/mod_filex/filex_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/page_path.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::Fd;
using core::page_path::last_error;
using core::page_path::leads_out;
using core::page_path::open_beneath;
using core::page_path::split_relative;

namespace {

// The routes' answers for a store that is missing or unreadable (create-dir's
// two are the other way round, as pages know them).
constexpr StoreAnswers kExistStore{std::nullopt, VRKError::EntityException};
constexpr StoreAnswers kAccessModeStore{VRKError::FileNotFoundException, VRKError::EntityException};
constexpr StoreAnswers kCreateDirStore{VRKError::EntityException, VRKError::FileNotFoundException};
constexpr StoreAnswers kFileStore{VRKError::FileExchangeException, VRKError::EntityException};

// Copy and move: `file_name` from the source type's folder to `new_name` in
// the destination type's folder, both types of one entity.
template <class Request>
awaitable<Result<FileInfoResponse>> transfer(const Ctx& ctx, Transfer how, const Request& request,
                                             const std::string& new_name) {
    const auto from_below = split_optional(request.from_rel_path);
    const auto to_below = split_optional(request.to_rel_path);
    const auto from_file = split_relative(request.file_name);
    const auto to_file = split_relative(new_name);
    auto scope = co_await prologue(ctx, from_below && to_below && from_file && to_file, kFileStore);
    if (!scope) co_return scope.error();
    const auto& entities = scope->store->entities;
    auto from = get_entity_by_type(entities, scope->origin, request.entity, request.from_type);
    if (!from) co_return VRKError::TypeException;
    auto to = get_entity_by_type(entities, scope->origin, request.entity, request.to_type);
    if (!to) co_return VRKError::TypeException;
    const Below source = scope->below(from->second.path, *from_below);
    const Below target = scope->below(to->second.path, *to_below);
    FileNames names{from->first.entity, request.to_type, new_name,
                    request.to_rel_path.value_or(std::vector<std::string>{})};
    const auto kind = ctx.app.platform;
    co_return co_await on_pool(
        [&, how, kind] { return transfer_file(how, source, *from_file, target, *to_file, std::move(names), kind); });
}

// The folder the file named by `file` below `folder` is written into, opened:
// one file exchange may write into (else InvalidInput), the name in it not
// leading out of reach.
Result<Fd> open_write_parent(const Fd& folder, std::span<const std::string> file,
                             const core::page_path::Closed& closed) {
    auto parent = open_parent(folder, file, closed);
    if (!parent) return parent.error();
    if (!may_write_into(parent->get())) return VRKError::InvalidInput;
    if (auto target = writable_name(*parent, file.back(), closed); !target) return target.error();
    return parent;
}

}  // namespace

// ---- the file operations

Result<FileInfoResponse> create_dir(const Below& target, bool recursive, FileNames names,
                                    gen_api::PlatformKind kind) {
    auto type_folder = open_type(target, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder || !may(type_folder->fd, platform::Access::write)) return VRKError::WriteAccessException;
    const auto made = make_folders(target, recursive);
    if (leads_out(made)) return VRKError::InvalidInput;
    if (made) return VRKError::FileExchangeException;
    auto parent =
        open_beneath(type_folder->fd.get(), all_but_last(target.components), O_PATH | O_DIRECTORY, target.closed);
    if (!parent) return VRKError::FileExchangeException;
    return reply_for(parent.fd, target.components.back(), target.text(), std::move(names), kind, target.closed);
}

Result<FileInfoResponse> transfer_file(Transfer how, const Below& from_folder, std::span<const std::string> from_file,
                                       const Below& to_folder, std::span<const std::string> to_file, FileNames names,
                                       gen_api::PlatformKind kind) {
    auto source_folder = open_checked(from_folder, VRKError::ReadAccessException);
    if (!source_folder) return source_folder.error();
    if (!may(*source_folder, platform::Access::read)) return VRKError::ReadAccessException;
    auto target_folder = open_checked(to_folder, VRKError::WriteAccessException);
    if (!target_folder) return target_folder.error();
    if (!may(*target_folder, platform::Access::write)) return VRKError::WriteAccessException;

    auto source = reach(source_folder->get(), from_file, how == Transfer::copy ? O_RDONLY | O_NONBLOCK : O_PATH,
                        from_folder.closed);
    if (!source) return source.error();
    if (!*source) {
        // Something that cannot be opened for reading (a folder to copy) still exists.
        if (source->error == std::errc::no_such_file_or_directory || source->error == std::errc::not_a_directory)
            return VRKError::FileNotFoundException;
        return VRKError::FileExchangeException;
    }
    if (how == Transfer::copy && linked_elsewhere(source->fd.get())) return VRKError::InvalidInput;
    auto source_parent = open_parent(*source_folder, from_file, from_folder.closed);
    if (!source_parent) return source_parent.error();
    auto target_parent = open_write_parent(*target_folder, to_file, to_folder.closed);
    if (!target_parent) return target_parent.error();

    std::error_code failed;
    if (how == Transfer::copy) {
        failed = copy_over(source->fd.get(), target_parent->get(), to_file.back());
    } else if (::renameat(source_parent->get(), from_file.back().c_str(), target_parent->get(),
                          to_file.back().c_str()) != 0) {
        failed = last_error();
    }
    if (failed) return VRKError::FileExchangeException;
    return reply_for(*target_parent, to_file.back(), to_folder.then(to_file).text(), std::move(names), kind,
                     to_folder.closed);
}

Result<FileInfoResponse> rename_file(const Below& folder, std::span<const std::string> from_file,
                                     std::span<const std::string> to_file, FileNames names,
                                     gen_api::PlatformKind kind) {
    auto opened = open_checked(folder, VRKError::ReadAccessException);
    if (!opened) return opened.error();
    if (!may(*opened, platform::Access::read)) return VRKError::ReadAccessException;
    if (!may(*opened, platform::Access::write)) return VRKError::WriteAccessException;
    auto source = reach(opened->get(), from_file, O_PATH, folder.closed);
    if (!source) return source.error();
    if (!*source) return VRKError::FileNotFoundException;
    if (!may(source->fd, platform::Access::read)) return VRKError::ReadAccessException;
    auto source_parent = open_parent(*opened, from_file, folder.closed);
    if (!source_parent) return source_parent.error();
    auto target_parent = open_write_parent(*opened, to_file, folder.closed);
    if (!target_parent) return target_parent.error();
    if (::renameat(source_parent->get(), from_file.back().c_str(), target_parent->get(), to_file.back().c_str()) != 0)
        return VRKError::FileExchangeException;
    return reply_for(*target_parent, to_file.back(), folder.then(to_file).text(), std::move(names), kind,
                     folder.closed);
}

// ---- handlers

awaitable<Result<bool>> post_exist_file(Ctx& ctx, Json<ExistFileRequest> body, Query<PageQuery>) {
    const auto below = split_relative(body.value.rel_path);
    auto scope = co_await prologue(ctx, below.has_value(), kExistStore);
    if (!scope) co_return scope.error();
    if (!scope->store) co_return false;
    auto found = get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type);
    if (!found) co_return false;
    const Below at = scope->below(found->second.path, *below);
    co_return co_await on_pool([&at]() -> Result<bool> {
        auto opened = probe(at);
        if (!opened) return opened.error();
        return *opened && check_file((*opened)->proc_path());
    });
}

awaitable<Result<std::string>> post_access_mode(Ctx& ctx, Json<GetAccessModeRequest> body, Query<PageQuery>) {
    const auto below = split_optional(body.value.rel_path);
    auto scope = co_await prologue(ctx, below.has_value(), kAccessModeStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    const auto kind = ctx.app.platform;
    co_return co_await on_pool([&at, kind]() -> Result<std::string> {
        auto opened = probe(at);
        if (!opened) return opened.error();
        if (!*opened) return std::string();
        return access_mode((*opened)->proc_path(), kind, fs::path(at.text()).filename().string());
    });
}

awaitable<Result<FileInfoResponse>> post_create_dir(Ctx& ctx, Json<CreateDirRequest> body) {
    auto& request = body.value;
    const auto below = split_relative(request.rel_path);
    auto scope = co_await prologue(ctx, below && !request.rel_path.empty(), kCreateDirStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below target = scope->below(found->second.path, *below);
    FileNames names{found->first.entity, found->second.entity_type, request.rel_path.back(), request.rel_path};
    const auto kind = ctx.app.platform;
    const bool recursive = request.recursive;
    co_return co_await on_pool(
        [&target, &names, recursive, kind] { return create_dir(target, recursive, std::move(names), kind); });
}

awaitable<Result<FileInfoResponse>> post_copy_file(Ctx& ctx, Json<CopyFileRequest> body) {
    auto copying = transfer(ctx, Transfer::copy, body.value, body.value.new_file_name);
    co_return co_await std::move(copying);
}

awaitable<Result<FileInfoResponse>> post_move_file(Ctx& ctx, Json<MoveFileRequest> body) {
    auto moving = transfer(ctx, Transfer::move, body.value, body.value.file_name);
    co_return co_await std::move(moving);
}

awaitable<Result<FileInfoResponse>> post_rename_file(Ctx& ctx, Json<RenameFileRequest> body) {
    auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    const auto from_file = split_relative(request.file_name);
    const auto to_file = split_relative(request.new_file_name);
    auto scope = co_await prologue(ctx, below && from_file && to_file, kFileStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below folder = scope->below(found->second.path, *below);
    FileNames names{found->first.entity, request.type, request.new_file_name,
                    request.rel_path.value_or(std::vector<std::string>{})};
    const auto kind = ctx.app.platform;
    co_return co_await on_pool(
        [&, kind] { return rename_file(folder, *from_file, *to_file, std::move(names), kind); });
}

}  // namespace vrk::modules::mod_filex
