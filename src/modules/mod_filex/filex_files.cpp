/*
 * Answers page requests that check, create, copy, move and rename entries below a type's folder. A
 * handler first splits the page's paths into pieces, hands the verdict on them to `prologue`,
 * looks the type up in the scope's store and only then runs the blocking work on the pool. The
 * operations that change the disk build the destination's record from what the place functions
 * hand back, once the change has succeeded. The split results are dereferenced after `prologue`,
 * so the bool it gets must cover each of them.
 */
#include "modules/mod_filex/filex_files.hpp"

#include <filesystem>
#include <utility>

#include "core/page_path.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::split_relative;

namespace {

// The routes' answers for a store that is missing or unreadable (create-dir's
// two are the other way round, as pages know them).
constexpr StoreAnswers kExistStore{std::nullopt, VRKError::EntityException};
// The first value answers a missing store, the second an unreadable one. This and the next two
// give an error for a missing store, so their handlers read `scope->store` untested; an empty
// first value, as in kExistStore, lets the request go on without a store.
constexpr StoreAnswers kAccessModeStore{VRKError::FileNotFoundException, VRKError::EntityException};
constexpr StoreAnswers kCreateDirStore{VRKError::EntityException, VRKError::FileNotFoundException};
constexpr StoreAnswers kFileStore{VRKError::FileExchangeException, VRKError::EntityException};

// Copy and move: `file_name` from the source type's folder to `new_name` in
// the destination type's folder, both types of one entity.
awaitable<Result<FileInfoResponse>> transfer(const Ctx& ctx, Transfer how, const MoveFileRequest& request,
                                             const std::string& new_name) {
    const auto from_below = split_optional(request.from_rel_path);
    const auto to_below = split_optional(request.to_rel_path);
    const auto from_file = split_relative(request.file_name);
    const auto to_file = split_relative(new_name);
    auto scope = co_await prologue(ctx, from_below && to_below && from_file && to_file, kFileStore);
    if (!scope) co_return scope.error();
    auto types = get_entity_types(scope->store->entities, scope->origin, request.entity, request.from_type,
                                  request.to_type);
    if (!types) co_return VRKError::TypeException;
    const Below source = scope->below(types->from.path, *from_below);
    const Below target = scope->below(types->to.path, *to_below);
    // The record describes the destination, so it takes `to_type`, `new_name` and the
    // destination's relPath; an absent relPath becomes an empty list.
    FileNames names{types->entity.entity, request.to_type, new_name,
                    request.to_rel_path.value_or(std::vector<std::string>{})};
    const auto kind = ctx.app.platform;
    // The lambda borrows the folders, the split names and the record's names from this coroutine's
    // frame, which stays in place while the co_await is pending.
    co_return co_await on_pool(
        [&, how, kind] { return transfer_file(how, source, *from_file, target, *to_file, std::move(names), kind); });
}

}  // namespace

// ---- the file operations

Result<FileInfoResponse> create_dir(const Below& target, bool recursive, FileNames names,
                                    gen_api::PlatformKind kind) {
    auto made = new_folder(target, recursive);
    if (!made) return made.error();
    return reply_for(made->folder, made->name, made->path, std::move(names), kind, target.closed);
}

Result<FileInfoResponse> transfer_file(Transfer how, const Below& from_folder, std::span<const std::string> from_file,
                                       const Below& to_folder, std::span<const std::string> to_file, FileNames names,
                                       gen_api::PlatformKind kind) {
    auto there = transferred(how, from_folder, from_file, to_folder, to_file);
    if (!there) return there.error();
    // `to_folder.closed` is passed rather than the source's, since the record shows the file where
    // it now lies.
    return reply_for(there->folder, there->name, there->path, std::move(names), kind, to_folder.closed);
}

Result<FileInfoResponse> rename_file(const Below& folder, std::span<const std::string> from_file,
                                     std::span<const std::string> to_file, FileNames names,
                                     gen_api::PlatformKind kind) {
    auto there = renamed(folder, from_file, to_file);
    if (!there) return there.error();
    return reply_for(there->folder, there->name, there->path, std::move(names), kind, folder.closed);
}

// ---- handlers

awaitable<Result<bool>> post_exist_file(Ctx& ctx, Json<ExistFileRequest> body, Query<PageQuery>) {
    const auto below = split_relative(body.value.rel_path);
    auto scope = co_await prologue(ctx, below.has_value(), kExistStore);
    if (!scope) co_return scope.error();
    // Here the scope may come without a store: no mappings means no such file, which is a plain
    // false and not an error.
    if (!scope->store) co_return false;
    auto found = get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type);
    if (!found) co_return false;
    const Below at = scope->below(found->second.path, *below);
    co_return co_await on_pool([&at]() -> Result<bool> {
        // Three outcomes: an error is answered as such, nothing opened gives false, and an opened
        // object counts only if `check_file` finds a readable regular file, so a folder gives
        // false.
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
        // `proc_path` leads to the opened object but need not end in its name, so the name is
        // taken from the page's path; it helps decide the "x" letter on Windows.
        return access_mode((*opened)->proc_path(), kind, fs::path(at.text()).filename().string());
    });
}

awaitable<Result<FileInfoResponse>> post_create_dir(Ctx& ctx, Json<CreateDirRequest> body) {
    auto& request = body.value;
    const auto below = split_relative(request.rel_path);
    // `back()` below needs at least one piece, so an empty relPath is refused here.
    auto scope = co_await prologue(ctx, below && !request.rel_path.empty(), kCreateDirStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below target = scope->below(found->second.path, *below);
    // For relPath ["a", "b"] the record is named "b" and keeps both pieces as its relPath.
    FileNames names{found->first.entity, found->second.entity_type, request.rel_path.back(), request.rel_path};
    const auto kind = ctx.app.platform;
    const bool recursive = request.recursive;
    co_return co_await on_pool(
        [&target, &names, recursive, kind] { return create_dir(target, recursive, std::move(names), kind); });
}

awaitable<Result<FileInfoResponse>> post_copy_file(Ctx& ctx, Json<CopyFileRequest> body) {
    // `transfer` reads the MoveFileRequest base of this body and keeps references into it; `body`
    // lives in this handler's frame until the await is over.
    auto copying = transfer(ctx, Transfer::copy, body.value, body.value.new_file_name);
    co_return co_await std::move(copying);
}

awaitable<Result<FileInfoResponse>> post_move_file(Ctx& ctx, Json<MoveFileRequest> body) {
    // A move keeps the name: `file_name` serves for the source and the destination.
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
    // Filled in before the rename but with the new name, as it is used only once the rename has
    // succeeded.
    FileNames names{found->first.entity, request.type, request.new_file_name,
                    request.rel_path.value_or(std::vector<std::string>{})};
    const auto kind = ctx.app.platform;
    co_return co_await on_pool(
        [&, kind] { return rename_file(folder, *from_file, *to_file, std::move(names), kind); });
}

}  // namespace vrk::modules::mod_filex
