/*
 * Handles the page requests that bind a folder to a type, rebind, delete, list and check such
 * types, and reset an origin. Each handler first awaits prologue and returns its error unchanged;
 * the scope it yields supplies the origin that every later lookup or change is made under.
 * Creating runs through built_folder and bind_type, and both creating and rebinding end in
 * created, which shapes the reply. The reading handlers work on the store held in the scope and
 * build their lists and statuses on a pool.
 */
#include "modules/mod_filex/filex_types.hpp"

#include <filesystem>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/text_cut.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "modules/mod_filex/filex_place.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;

namespace {

void debug(std::string_view message) { log::event(kFilexTarget, log::Level::Debug, message); }

// The routes' answers for a store that is missing or unreadable.
constexpr StoreAnswers kListTypesStore{std::nullopt, VRKError::ConfigurationError};
// A missing store is an error here, and post_list_type relies on that: it dereferences
// scope->store without a test, while the handlers using the two nullopt answers test it first.
constexpr StoreAnswers kListTypeStore{VRKError::FileExchangeException, VRKError::ConfigurationError};
constexpr StoreAnswers kExistStore{std::nullopt, VRKError::EntityException};

ChooserSettings chooser_of(const Ctx& ctx) {
    return {ctx.app.platform, ctx.app.environment, ctx.app.app_state->grpc_url};
}

// The reply of a created or rebound type.
awaitable<Result<TypeCreatedResponse>> created(Result<TypeStatusResponse> status, gen_api::PlatformKind kind) {
    // A failed binding passes through as it is, without a trip to the pool.
    if (!status) co_return status.error();
    // Capturing by reference works because status is a by-value parameter: it lives in this
    // coroutine's frame until the pool job has been awaited.
    auto job = [&status, kind] { return to_type_created(*status, kind); };
    co_return co_await core::on_blocking_pool(job);
}

// The folder an initPath names, canonical, when it exists.
awaitable<std::optional<fs::path>> built_folder(const std::optional<std::vector<std::string>>& init_path) {
    // An absent initPath and one that cannot be built or resolved both give nullopt, so callers
    // cannot tell them apart.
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
    // Without the chooser, folder must hold a value, since it is dereferenced below.
    // post_create_type returns early when it has neither folder nor modal, and
    // post_create_type_dirs turns the chooser on when the folder is absent.
    if (!use_chooser) {
        auto creating = create_type(ctx.app.user_folder, origin, entity, type, std::move(*folder), ctx.app.platform,
                                    std::move(makes));
        co_return co_await std::move(creating);
    }
    // Here folder may be empty; it is handed on as an optional. The timeout matters on this path
    // only, as create_type does not take one.
    auto creating = create_type_using_modal(ctx.app.user_folder, origin, entity, type, timeout, std::move(folder),
                                            chooser_of(ctx), std::move(makes));
    co_return co_await std::move(creating);
}

}  // namespace

awaitable<Result<TypeCreatedResponse>> post_create_type(Ctx& ctx, Json<CreateTypeRequest> body, Query<PageQuery>) {
    auto& request = body.value;
    auto scope = co_await prologue(ctx, init_path_ok(request.init_path), std::nullopt);
    if (!scope) co_return scope.error();
    auto folder = co_await built_folder(request.init_path);
    const bool modal = request.modal.value_or(false);
    // With no folder, modal=false ends in TypeException and modal=true opens the chooser. With a
    // folder, modal=false binds it directly and modal=true passes it to the chooser.
    if (!folder && !modal) co_return VRKError::TypeException;
    // bind_type takes the origin, entity and type by reference, so scope and body must stay in
    // this frame until the await below is done.
    auto binding = bind_type(ctx, scope->origin, request.entity, request.type, std::move(folder), modal,
                             request.timeout);
    auto status = co_await std::move(binding);
    co_return co_await created(std::move(status), ctx.app.platform);
}

awaitable<Result<TypeCreatedResponse>> post_create_type_dirs(Ctx& ctx, Json<CreateTypeDirsRequest> body,
                                                             Query<PageQuery>) {
    auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    // A relPath that does not split fails the same check as a bad initPath. The later reads of
    // *below depend on prologue having refused the request in that case.
    auto scope = co_await prologue(ctx, below && init_path_ok(request.init_path), std::nullopt);
    if (!scope) co_return scope.error();
    auto folder = co_await built_folder(request.init_path);
    // Unlike post_create_type, a missing folder is no error: with no initPath and modal=false the
    // chooser still opens.
    const bool use_chooser = !folder || request.modal.value_or(false);
    // The folders to be made are judged with the folder, before it is stored.
    std::optional<std::vector<std::string>> makes;
    if (request.rel_path) makes = *below;
    auto binding = bind_type(ctx, scope->origin, request.entity, request.type, std::move(folder), use_chooser,
                             request.timeout, std::move(makes));
    auto status = co_await std::move(binding);
    // The folders are made only after the binding succeeded, and below status->path, because the
    // user may have picked another folder than the one in initPath.
    if (status && request.rel_path) {
        const Below target = scope->below(status->path, *below);
        auto job = [&target] { return make_folders(target, true); };
        // A failure to make the folders is only logged; the type stays bound and the reply is
        // still that of a created type.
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
    // Rebinding always goes through the chooser, so the request carries no path to check and true
    // is passed to prologue above.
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
    // Works on the origin alone, with no entity or type to narrow it.
    auto resetting = reset_origin(ctx.app.user_folder, scope->origin);
    co_return co_await std::move(resetting);
}

awaitable<Result<TypesListResponse>> post_list_types(Ctx& ctx, Json<ListTypesRequest> body, Query<PageQuery> query) {
    debug("Paging params provided: " + debug_text(query.value));
    auto scope = co_await prologue(ctx, true, kListTypesStore);
    if (!scope) co_return scope.error();
    // A missing store counts as an origin without types, so the answer is an empty list; an
    // unknown entity below gets the same.
    if (!scope->store) co_return TypesListResponse{};
    const auto& entities = scope->store->entities;
    const auto kind = ctx.app.platform;
    // Points into scope, which outlives the pool jobs because both are awaited before the handler
    // returns.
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
    // Reached when the store exists but holds no such type; a missing store has already ended as
    // FileExchangeException.
    if (!found) co_return VRKError::TypeException;
    const auto kind = ctx.app.platform;
    const auto& closed = scope->closed;
    co_return co_await on_pool([&found, &closed, kind]() -> Result<TypeStatusResponse> {
        // The stored path is judged against the closed places before its status is built, so a
        // type out of reach yields InvalidInput and no status.
        if (type_out_of_reach(found->second.path, closed)) return VRKError::InvalidInput;
        return to_type_status(found->first, found->second, kind);
    });
}

awaitable<Result<bool>> post_exist_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>) {
    auto scope = co_await prologue(ctx, true, kExistStore);
    if (!scope) co_return scope.error();
    if (!scope->store) co_return false;
    // Only the stored entry counts: a type that post_list_type refuses as out of reach still gives
    // true here.
    co_return get_entity_by_type(scope->store->entities, scope->origin, body.value.entity, body.value.type)
        .has_value();
}

}  // namespace vrk::modules::mod_filex
