#include "modules/mod_filex/filex.hpp"

#include <span>
#include <utility>

#include "commons/utils/cors.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/text_cut.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_place.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::split_relative;

namespace {

using Components = std::vector<std::string>;

void debug(std::string_view message) { log::event(kFilexTarget, log::Level::Debug, message); }

// The routes' answers (create-dir's two are the other way round, as pages know them).
constexpr StoreAnswers kListTypesStore{std::nullopt, VRKError::ConfigurationError};
constexpr StoreAnswers kListTypeStore{VRKError::FileExchangeException, VRKError::ConfigurationError};
constexpr StoreAnswers kExistStore{std::nullopt, VRKError::EntityException};
constexpr StoreAnswers kAccessModeStore{VRKError::FileNotFoundException, VRKError::EntityException};
constexpr StoreAnswers kCreateDirStore{VRKError::EntityException, VRKError::FileNotFoundException};
constexpr StoreAnswers kFileStore{VRKError::FileExchangeException, VRKError::EntityException};

// The page's origin: the Origin header, "unknown" without one.
Result<std::string> origin_of(const Ctx& ctx, bool log_origin) {
    auto header = commons::utils::get_origin_header(ctx.request);
    if (!header) return header.error();
    std::string origin = *header ? std::move(**header) : std::string("unknown");
    if (log_origin) log::event(ctx.target, log::Level::Debug, "Requesting domain: " + core::logged_page_text(origin));
    return origin;
}

}  // namespace

awaitable<Result<Scope>> prologue(const Ctx& ctx, bool names_ok, std::optional<StoreAnswers> answers,
                                  bool log_origin) {
    auto origin = origin_of(ctx, log_origin);
    if (!origin) co_return origin.error();
    if (!names_ok) co_return VRKError::InvalidInput;
    Scope scope{std::move(*origin), std::nullopt, closed_trees(ctx.app.user_folder)};
    if (!answers) co_return scope;
    const fs::path& user_folder = ctx.app.user_folder;
    auto job = [&user_folder] { return read_file_exchange_config(user_folder); };
    auto read = co_await core::on_blocking_pool(job);
    if (!read) co_return answers->unreadable;
    if (!*read) {
        if (answers->missing) co_return *answers->missing;
        co_return scope;
    }
    if (log::enabled(ctx.target, log::Level::Debug))
        log::event(ctx.target, log::Level::Debug, "File exchange config from file: " + debug_text(**read));
    scope.store = std::move(**read);
    co_return scope;
}

std::optional<std::vector<std::string>> split_optional(const std::optional<std::vector<std::string>>& pieces) {
    if (!pieces) return Components{};
    return split_relative(*pieces);
}

bool init_path_ok(const std::optional<std::vector<std::string>>& init_path) {
    if (!init_path) return true;
    return std::none_of(init_path->begin(), init_path->end(),
                        [](const std::string& piece) { return core::page_path::shows_hidden(piece); });
}

namespace {

ChooserSettings chooser_of(const Ctx& ctx) {
    return {ctx.app.platform, ctx.app.environment, ctx.app.app_state->grpc_url};
}

template <class F>
auto on_pool(F job) -> awaitable<std::invoke_result_t<F&>> {
    auto result = co_await core::on_blocking_pool(std::move(job));
    co_return result;
}

// The reply of a created or rebound type.
awaitable<Result<TypeCreatedResponse>> created(Result<TypeStatusResponse> status, gen_api::PlatformKind kind) {
    if (!status) co_return status.error();
    auto job = [&status, kind] { return to_type_created(*status, kind); };
    co_return co_await core::on_blocking_pool(job);
}

// The folder an initPath names, canonical, when it exists.
awaitable<std::optional<fs::path>> built_folder(const std::optional<std::vector<std::string>>& init_path) {
    if (!init_path) co_return std::nullopt;
    auto job = [&init_path]() -> std::optional<fs::path> {
        auto built = path_build(*init_path);
        if (!built) return std::nullopt;
        return core::page_path::canonical_absolute(*built);
    };
    co_return co_await core::on_blocking_pool(job);
}

// Binds the type to the page's folder, or to one the user picks.
awaitable<Result<TypeStatusResponse>> bind_type(const Ctx& ctx, const std::string& origin, const std::string& entity,
                                                const std::string& type, std::optional<fs::path> folder,
                                                bool use_chooser, Timeout timeout,
                                                std::optional<std::vector<std::string>> makes = std::nullopt) {
    if (!use_chooser) {
        auto creating = create_type(ctx.app.user_folder, origin, entity, type, std::move(*folder), ctx.app.platform,
                                    std::move(makes));
        co_return co_await std::move(creating);
    }
    auto creating = create_type_using_modal(ctx.app.user_folder, origin, entity, type, timeout, std::move(folder),
                                            chooser_of(ctx), std::move(makes));
    co_return co_await std::move(creating);
}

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

}  // namespace

awaitable<Result<TypeCreatedResponse>> post_create_type(Ctx& ctx, Json<CreateTypeRequest> body, Query<PageQuery>) {
    auto& request = body.value;
    auto scope = co_await prologue(ctx, init_path_ok(request.init_path), std::nullopt);
    if (!scope) co_return scope.error();
    auto folder = co_await built_folder(request.init_path);
    const bool modal = request.modal.value_or(false);
    if (!folder && !modal) co_return VRKError::TypeException;
    auto binding = bind_type(ctx, scope->origin, request.entity, request.type, std::move(folder), modal,
                             request.timeout);
    auto status = co_await std::move(binding);
    co_return co_await created(std::move(status), ctx.app.platform);
}

awaitable<Result<TypeCreatedResponse>> post_create_type_dirs(Ctx& ctx, Json<CreateTypeDirsRequest> body,
                                                             Query<PageQuery>) {
    auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    auto scope = co_await prologue(ctx, below && init_path_ok(request.init_path), std::nullopt);
    if (!scope) co_return scope.error();
    auto folder = co_await built_folder(request.init_path);
    const bool use_chooser = !folder || request.modal.value_or(false);
    // The folders to be made are judged with the folder, before it is stored.
    std::optional<std::vector<std::string>> makes;
    if (request.rel_path) makes = *below;
    auto binding = bind_type(ctx, scope->origin, request.entity, request.type, std::move(folder), use_chooser,
                             request.timeout, std::move(makes));
    auto status = co_await std::move(binding);
    if (status && request.rel_path) {
        const Below target = scope->below(status->path, *below);
        auto job = [&target] { return make_folders(target, true); };
        const std::error_code failed = co_await core::on_blocking_pool(job);
        if (failed) {
            log::event(kFilexTarget, log::Level::Error,
                       "Could not create folder for create type mapping: " + debug_text(failed));
        } else {
            log::event(kFilexTarget, log::Level::Info, "Folders created: " + log::quoted(core::logged_page_text(target.text())));
        }
    }
    co_return co_await created(std::move(status), ctx.app.platform);
}

awaitable<Result<TypeCreatedResponse>> post_update_type(Ctx& ctx, Json<UpdateTypeRequest> body, Query<PageQuery>) {
    auto& request = body.value;
    auto scope = co_await prologue(ctx, true, std::nullopt);
    if (!scope) co_return scope.error();
    auto updating = update_type_using_modal(ctx.app.user_folder, scope->origin, request.entity, request.type,
                                            request.timeout, chooser_of(ctx));
    auto status = co_await std::move(updating);
    co_return co_await created(std::move(status), ctx.app.platform);
}

awaitable<Result<bool>> post_delete_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>) {
    auto scope = co_await prologue(ctx, true, std::nullopt);
    if (!scope) co_return scope.error();
    auto deleting = delete_type(ctx.app.user_folder, scope->origin, body.value.entity, body.value.type);
    co_return co_await std::move(deleting);
}

awaitable<Result<bool>> delete_config(Ctx& ctx, Query<PageQuery>) {
    auto scope = co_await prologue(ctx, true, std::nullopt);
    if (!scope) co_return scope.error();
    auto resetting = reset_origin(ctx.app.user_folder, scope->origin);
    co_return co_await std::move(resetting);
}

awaitable<Result<TypesListResponse>> post_list_types(Ctx& ctx, Json<ListTypesRequest> body, Query<PageQuery> query) {
    debug("Paging params provided: " + debug_text(query.value));
    auto scope = co_await prologue(ctx, true, kListTypesStore);
    if (!scope) co_return scope.error();
    if (!scope->store) co_return TypesListResponse{};
    const auto& entities = scope->store->entities;
    const auto kind = ctx.app.platform;
    const auto* closed = &scope->closed;
    if (body.value.entity) {
        auto entity = get_entity(entities, scope->origin, *body.value.entity);
        if (!entity) co_return TypesListResponse{};
        co_return co_await on_pool([&entity, kind, closed] { return to_entity_types_list(*entity, kind, closed); });
    }
    auto mine = get_domain_entities(entities, scope->origin);
    co_return co_await on_pool([&mine, kind, closed] { return to_types_list(mine, kind, closed); });
}

awaitable<Result<TypeStatusResponse>> post_list_type(Ctx& ctx, Json<TypeRequest> body) {
    auto scope = co_await prologue(ctx, true, kListTypeStore);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type);
    if (!found) co_return VRKError::TypeException;
    const auto kind = ctx.app.platform;
    const auto& closed = scope->closed;
    co_return co_await on_pool([&found, &closed, kind]() -> Result<TypeStatusResponse> {
        if (type_out_of_reach(found->second.path, closed)) return VRKError::InvalidInput;
        return to_type_status(found->first, found->second, kind);
    });
}

awaitable<Result<bool>> post_exist_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>) {
    auto scope = co_await prologue(ctx, true, kExistStore);
    if (!scope) co_return scope.error();
    if (!scope->store) co_return false;
    co_return get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type)
        .has_value();
}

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

namespace {

// A row whose handler logs under `target`, reading its body as `body` says.
constexpr gen_api::Route with_target(gen_api::Route row, std::string_view target,
                                     http::Body body = http::Body::whole) {
    row.target = target;
    row.body = body;
    return row;
}

constexpr gen_api::Route kRoutes[] = {
    gen_api::route<&post_create_type>("POST", "/modules/fileexchange/apps/file/create-type", "post_create_type"),
    gen_api::route<&post_create_type_dirs>("POST", "/modules/fileexchange/apps/file/create-type-dirs",
                                           "post_create_type_dirs"),
    gen_api::route<&post_update_type>("POST", "/modules/fileexchange/apps/file/update-type", "post_update_type"),
    gen_api::route<&post_delete_type>("POST", "/modules/fileexchange/apps/file/delete-type", "post_delete_type"),
    gen_api::route<&post_list_types>("POST", "/modules/fileexchange/apps/file/list-types", "post_list_types"),
    gen_api::route<&post_list_type>("POST", "/modules/fileexchange/apps/file/list-type", "post_list_type"),
    gen_api::route<&post_exist_type>("POST", "/modules/fileexchange/apps/file/exist-type", "post_exist_type"),
    gen_api::route<&post_exist_file>("POST", "/modules/fileexchange/apps/file/exist-file", "post_exist_file"),
    gen_api::route<&post_access_mode>("POST", "/modules/fileexchange/apps/file/get-access-mode", "post_access_mode"),
    gen_api::route<&delete_config>("DELETE", "/modules/fileexchange/apps/file/reset-config", "delete_config"),
    gen_api::route<&post_create_dir>("POST", "/modules/fileexchange/apps/file/create-dir", "post_create_dir"),
    gen_api::route<&post_copy_file>("POST", "/modules/fileexchange/apps/file/copy-file", "post_copy_file"),
    gen_api::route<&post_move_file>("POST", "/modules/fileexchange/apps/file/move-file", "post_move_file"),
    gen_api::route<&post_rename_file>("POST", "/modules/fileexchange/apps/file/rename-file", "post_rename_file"),
    with_target(gen_api::route<&post_list_type_content>("POST", "/modules/fileexchange/apps/file/list-type-content",
                                                        "post_list_type_content"), kInfoTarget),
    with_target(gen_api::route<&post_list_content>("POST", "/modules/fileexchange/apps/file/list-content",
                                                   "post_list_content"), kInfoTarget),
    with_target(gen_api::route<&post_file_info>("POST", "/modules/fileexchange/apps/file/get-file-info",
                                                "post_file_info"), kInfoTarget),
    with_target(gen_api::route<&upload>("POST", "/modules/fileexchange/apps/file/upload", "upload"), kTransferTarget),
    with_target(gen_api::route<&download>("POST", "/modules/fileexchange/apps/file/download",
                                          "download"), kTransferTarget, http::Body::streamed),
};


}  // namespace

// The module: no loaded-module name.
constexpr gen_api::Module kModule{"", kFilexTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_filex
