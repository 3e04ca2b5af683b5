// The routes of types: create (also with folders below, also through the
// folder chooser), rebind through the chooser, delete, list, check, and the
// reset of an origin's types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "modules/mod_filex/filex_request.hpp"
#include "modules/mod_filex/filex_responses.hpp"

namespace vrk::modules::mod_filex {

// ---- request bodies

struct CreateTypeRequest {
    std::string entity;
    std::string type;
    // Absent counts as false, and then initPath must resolve to a folder or the request fails with
    // TypeException.
    std::optional<bool> modal;
    // Reaches the chooser only; a direct binding ignores it.
    std::optional<std::uint64_t> timeout;
    // The path in parts, which are put together and made canonical before use.
    std::optional<std::vector<std::string>> init_path;
    // Pairs each JSON key with its member. The keys are camel case where the members are not, so
    // init_path is read from initPath.
    static constexpr auto fields() {
        return std::tuple{field("entity", &CreateTypeRequest::entity), field("type", &CreateTypeRequest::type),
                          field("modal", &CreateTypeRequest::modal), field("timeout", &CreateTypeRequest::timeout),
                          field("initPath", &CreateTypeRequest::init_path)};
    }
};

// CreateTypeRequest with rel_path added, and with a different rule for a missing folder.
struct CreateTypeDirsRequest {
    std::string entity;
    std::string type;
    // False does not rule the chooser out: it also opens when initPath gives no folder.
    std::optional<bool> modal;
    std::optional<std::uint64_t> timeout;
    std::optional<std::vector<std::string>> init_path;
    // Folders to make below the bound one. When absent, nothing is made and only the binding takes
    // place.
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

// Has neither modal nor initPath, since the new folder always comes from the chooser.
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
    // When absent, the types of all the origin's entities are listed; an unknown name gives an
    // empty list, not an error.
    std::optional<std::string> entity;
    static constexpr auto fields() { return std::tuple{field("entity", &ListTypesRequest::entity)}; }
};

// ---- handlers

awaitable<Result<TypeCreatedResponse>> post_create_type(Ctx& ctx, Json<CreateTypeRequest> body, Query<PageQuery>);
// Success means the type is bound, not that the folders below it were made.
awaitable<Result<TypeCreatedResponse>> post_create_type_dirs(Ctx& ctx, Json<CreateTypeDirsRequest> body,
                                                             Query<PageQuery>);
awaitable<Result<TypeCreatedResponse>> post_update_type(Ctx& ctx, Json<UpdateTypeRequest> body, Query<PageQuery>);
awaitable<Result<bool>> post_delete_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>);
awaitable<Result<TypesListResponse>> post_list_types(Ctx& ctx, Json<ListTypesRequest> body, Query<PageQuery> query);
// The one handler here without a PageQuery. An unknown type is an error, where post_exist_type
// answers false.
awaitable<Result<TypeStatusResponse>> post_list_type(Ctx& ctx, Json<TypeRequest> body);
awaitable<Result<bool>> post_exist_type(Ctx& ctx, Json<TypeRequest> body, Query<PageQuery>);
// Takes no body: the origin alone decides what is reset.
awaitable<Result<bool>> delete_config(Ctx& ctx, Query<PageQuery>);

}  // namespace vrk::modules::mod_filex
