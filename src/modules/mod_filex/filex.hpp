// The file-exchange module: pages keep named types bound to local folders,
// per origin, and work inside them. Its routes hang below
// "/v3/modules/fileexchange/apps/file/"; it adds no name to the loaded-module
// list, and it is served only while file exchange is on ("nofilex.vrk" absent
// at start-up).
//
// Every handler begins alike: the origin (the Origin header; "unknown"
// without one; InvalidInput for one that is not header text), the check of
// every page-named path piece (InvalidInput before the store is read), the
// store (each route answers a missing and an unreadable store its own way),
// then the type lookup. File-system work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/page_path.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_info.hpp"
#include "modules/mod_filex/filex_responses.hpp"
#include "modules/mod_filex/filex_transfer.hpp"

namespace vrk::modules::mod_filex {

// ---- request bodies

struct CreateTypeRequest {
    std::string entity;
    std::string type;
    std::optional<bool> modal;
    std::optional<std::uint64_t> timeout;
    std::optional<std::vector<std::string>> init_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &CreateTypeRequest::entity), field("type", &CreateTypeRequest::type),
                          field("modal", &CreateTypeRequest::modal), field("timeout", &CreateTypeRequest::timeout),
                          field("initPath", &CreateTypeRequest::init_path)};
    }
};

struct CreateTypeDirsRequest {
    std::string entity;
    std::string type;
    std::optional<bool> modal;
    std::optional<std::uint64_t> timeout;
    std::optional<std::vector<std::string>> init_path;
    std::optional<std::vector<std::string>> rel_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &CreateTypeDirsRequest::entity),
                          field("type", &CreateTypeDirsRequest::type),
                          field("modal", &CreateTypeDirsRequest::modal),
                          field("timeout", &CreateTypeDirsRequest::timeout),
                          field("initPath", &CreateTypeDirsRequest::init_path),
                          field("relPath", &CreateTypeDirsRequest::rel_path)};
    }
};

struct UpdateTypeRequest {
    std::string entity;
    std::string type;
    std::optional<std::uint64_t> timeout;
    static constexpr auto fields() {
        return std::tuple{field("entity", &UpdateTypeRequest::entity), field("type", &UpdateTypeRequest::type),
                          field("timeout", &UpdateTypeRequest::timeout)};
    }
};

// The body of delete-type, list-type and exist-type.
struct TypeRequest {
    std::string entity;
    std::string type;
    static constexpr auto fields() {
        return std::tuple{field("entity", &TypeRequest::entity), field("type", &TypeRequest::type)};
    }
};

struct ListTypesRequest {
    std::optional<std::string> entity;
    static constexpr auto fields() { return std::tuple{field("entity", &ListTypesRequest::entity)}; }
};

struct ExistFileRequest {
    std::string entity;
    std::string type;
    std::vector<std::string> rel_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &ExistFileRequest::entity), field("type", &ExistFileRequest::type),
                          field("relPath", &ExistFileRequest::rel_path)};
    }
};

struct GetAccessModeRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &GetAccessModeRequest::entity), field("type", &GetAccessModeRequest::type),
                          field("relPath", &GetAccessModeRequest::rel_path)};
    }
};

struct CreateDirRequest {
    std::string entity;
    std::string type;
    std::vector<std::string> rel_path;
    bool recursive = false;
    static constexpr auto fields() {
        return std::tuple{field("entity", &CreateDirRequest::entity), field("type", &CreateDirRequest::type),
                          field("relPath", &CreateDirRequest::rel_path),
                          field("recursive", &CreateDirRequest::recursive)};
    }
};

struct CopyFileRequest {
    std::string entity;
    std::string from_type;
    std::string to_type;
    std::optional<std::vector<std::string>> from_rel_path;
    std::optional<std::vector<std::string>> to_rel_path;
    std::string file_name;
    std::string new_file_name;
    static constexpr auto fields() {
        return std::tuple{field("entity", &CopyFileRequest::entity),
                          field("fromType", &CopyFileRequest::from_type),
                          field("toType", &CopyFileRequest::to_type),
                          field("fromRelPath", &CopyFileRequest::from_rel_path),
                          field("toRelPath", &CopyFileRequest::to_rel_path),
                          field("fileName", &CopyFileRequest::file_name),
                          field("newFileName", &CopyFileRequest::new_file_name)};
    }
};

struct MoveFileRequest {
    std::string entity;
    std::string from_type;
    std::string to_type;
    std::optional<std::vector<std::string>> from_rel_path;
    std::optional<std::vector<std::string>> to_rel_path;
    std::string file_name;
    static constexpr auto fields() {
        return std::tuple{field("entity", &MoveFileRequest::entity),
                          field("fromType", &MoveFileRequest::from_type),
                          field("toType", &MoveFileRequest::to_type),
                          field("fromRelPath", &MoveFileRequest::from_rel_path),
                          field("toRelPath", &MoveFileRequest::to_rel_path),
                          field("fileName", &MoveFileRequest::file_name)};
    }
};

struct RenameFileRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    std::string file_name;
    std::string new_file_name;
    static constexpr auto fields() {
        return std::tuple{field("entity", &RenameFileRequest::entity), field("type", &RenameFileRequest::type),
                          field("relPath", &RenameFileRequest::rel_path),
                          field("fileName", &RenameFileRequest::file_name),
                          field("newFileName", &RenameFileRequest::new_file_name)};
    }
};

using gen_api::Ctx;
using gen_api::Json;
using gen_api::Query;
using boost::asio::awaitable;

// ---- the prologue every handler shares

// What a route answers for a store that is missing or unreadable. Without an
// answer for a missing store the handler goes on and answers it itself.
struct StoreAnswers {
    std::optional<VRKError> missing;
    VRKError unreadable;
};

// What the prologue found: the origin, the store when it was read and exists,
// and the trees no operation reaches (the user folder, /proc, /sys, /dev).
struct Scope {
    std::string origin;
    std::optional<FileExchangeConfig> store;
    core::page_path::Closed closed{};

    // A path below the type folder `folder`, reached only outside the closed trees.
    Below below(std::string folder, std::vector<std::string> components) const {
        return Below{std::move(folder), std::move(components), closed};
    }
};

// The origin ("Requesting domain: " logged unless `log_origin` is false), the
// names check (`names_ok` false: InvalidInput), then the store, read on the
// blocking pool and answered by `answers` (not read without them; "File
// exchange config from file: " logged when present). Both lines go out under
// the route's own target (`ctx.target`).
awaitable<Result<Scope>> prologue(const Ctx& ctx, bool names_ok, std::optional<StoreAnswers> answers,
                                  bool log_origin = true);

// The checked components of an optional list of relative pieces (see
// core::page_path::split_relative: no "..", no hidden name); an absent list
// has none.
std::optional<std::vector<std::string>> split_optional(const std::optional<std::vector<std::string>>& pieces);

// Whether a page's initPath (a folder named from the root) names no hidden
// component; an absent list does not.
bool init_path_ok(const std::optional<std::vector<std::string>>& init_path);

// ---- handlers

using gen_api::Json;
using gen_api::Query;
using boost::asio::awaitable;

awaitable<Result<TypeCreatedResponse>> post_create_type(Ctx& ctx, Json<CreateTypeRequest> body, Query<PageQuery>);
awaitable<Result<TypeCreatedResponse>> post_create_type_dirs(Ctx& ctx, Json<CreateTypeDirsRequest> body,
                                                             Query<PageQuery>);
awaitable<Result<TypeCreatedResponse>> post_update_type(Ctx& ctx, Json<UpdateTypeRequest> body, Query<PageQuery>);
awaitable<Result<bool>> post_delete_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>);
awaitable<Result<TypesListResponse>> post_list_types(Ctx& ctx, Json<ListTypesRequest> body, Query<PageQuery> query);
awaitable<Result<TypeStatusResponse>> post_list_type(Ctx& ctx, Json<TypeRequest> body);
awaitable<Result<bool>> post_exist_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>);
awaitable<Result<bool>> post_exist_file(Ctx& ctx, Json<ExistFileRequest> body, Query<PageQuery>);
awaitable<Result<std::string>> post_access_mode(Ctx& ctx, Json<GetAccessModeRequest> body, Query<PageQuery>);
awaitable<Result<bool>> delete_config(Ctx& ctx, Query<PageQuery>);
awaitable<Result<FileInfoResponse>> post_create_dir(Ctx& ctx, Json<CreateDirRequest> body);
awaitable<Result<FileInfoResponse>> post_copy_file(Ctx& ctx, Json<CopyFileRequest> body);
awaitable<Result<FileInfoResponse>> post_move_file(Ctx& ctx, Json<MoveFileRequest> body);
awaitable<Result<FileInfoResponse>> post_rename_file(Ctx& ctx, Json<RenameFileRequest> body);

// The module and its routes, made in filex.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_filex
