// The routes of files and folders below type folders: check a file, the
// access letters, create folders, copy, move and rename files; and the file
// operations they run (blocking: on the pool).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_request.hpp"
#include "modules/mod_filex/filex_responses.hpp"

namespace vrk::modules::mod_filex {

// ---- request bodies

struct ExistFileRequest {
    std::string entity;
    std::string type;
    // Path pieces below the type's folder; `split_relative` judges them before the type is looked
    // up.
    std::vector<std::string> rel_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &ExistFileRequest::entity), field("type", &ExistFileRequest::type),
                          field("relPath", &ExistFileRequest::rel_path)};
    }
};

struct GetAccessModeRequest {
    std::string entity;
    std::string type;
    // Optional here, where ExistFileRequest has a plain list, so the handler goes through
    // `split_optional`.
    std::optional<std::vector<std::string>> rel_path;
    // The strings are the JSON keys pages use, so they must stay as they are when a member is
    // renamed.
    static constexpr auto fields() {
        return std::tuple{field("entity", &GetAccessModeRequest::entity), field("type", &GetAccessModeRequest::type),
                          field("relPath", &GetAccessModeRequest::rel_path)};
    }
};

struct CreateDirRequest {
    std::string entity;
    std::string type;
    // The last piece names the new folder, so the list may not be empty.
    std::vector<std::string> rel_path;
    // Handed on to `new_folder`; false is the default.
    bool recursive = false;
    static constexpr auto fields() {
        return std::tuple{field("entity", &CreateDirRequest::entity), field("type", &CreateDirRequest::type),
                          field("relPath", &CreateDirRequest::rel_path),
                          field("recursive", &CreateDirRequest::recursive)};
    }
};

// Move: a file from one type's folder to another's, both types of one entity.
struct MoveFileRequest {
    // One entity serves both sides, so a file cannot go from one entity to another.
    std::string entity;
    std::string from_type;
    std::string to_type;
    // Taken below the folder of `from_type`; either side's relPath may be absent without the
    // other.
    std::optional<std::vector<std::string>> from_rel_path;
    // Besides placing the file, this is answered as the record's relPath, as an empty list when
    // absent.
    std::optional<std::vector<std::string>> to_rel_path;
    // The name on both sides for a move, but the source's name alone for a copy.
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

// Copy: the same, and the copy's own name.
struct CopyFileRequest : MoveFileRequest {
    // Takes the place of `file_name` at the destination and in the answered record.
    std::string new_file_name;
    // This function hides the base's, so the base's fields must be joined in here; with the new
    // one alone, the entity, types and paths would be missing from the tuple.
    static constexpr auto fields() {
        return std::tuple_cat(record::fields_of_base<CopyFileRequest, MoveFileRequest>(),
                              std::tuple{field("newFileName", &CopyFileRequest::new_file_name)});
    }
};

// A single type and relPath: both names are taken below the same folder, so a change of type needs
// a move.
struct RenameFileRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    std::string file_name;
    // Split and judged like `file_name`, then answered as the record's name.
    std::string new_file_name;
    static constexpr auto fields() {
        return std::tuple{field("entity", &RenameFileRequest::entity), field("type", &RenameFileRequest::type),
                          field("relPath", &RenameFileRequest::rel_path),
                          field("fileName", &RenameFileRequest::file_name),
                          field("newFileName", &RenameFileRequest::new_file_name)};
    }
};

// ---- the file operations, each answering the destination's record

Result<FileInfoResponse> create_dir(const Below& target, bool recursive, FileNames names, gen_api::PlatformKind kind);
// copy and move (see transferred): source folder, its file, destination
// folder, its file.
Result<FileInfoResponse> transfer_file(Transfer how, const Below& from_folder, std::span<const std::string> from_file,
                                       const Below& to_folder, std::span<const std::string> to_file, FileNames names,
                                       gen_api::PlatformKind kind);
// `names` is not compared with `to_file`: the caller must fill it for the destination, and it is
// moved into the record.
Result<FileInfoResponse> rename_file(const Below& folder, std::span<const std::string> from_file,
                                     std::span<const std::string> to_file, FileNames names,
                                     gen_api::PlatformKind kind);

// ---- handlers

awaitable<Result<bool>> post_exist_file(Ctx& ctx, Json<ExistFileRequest> body, Query<PageQuery>);
// Answers an empty string when the path leads to nothing, but TypeException when the type is not
// found.
awaitable<Result<std::string>> post_access_mode(Ctx& ctx, Json<GetAccessModeRequest> body, Query<PageQuery>);
// Needs at least one relPath piece; the type must already be in the store, as it is not added
// here.
awaitable<Result<FileInfoResponse>> post_create_dir(Ctx& ctx, Json<CreateDirRequest> body);
// Shares its whole course with post_move_file; the two differ in the Transfer value and the
// destination's name.
awaitable<Result<FileInfoResponse>> post_copy_file(Ctx& ctx, Json<CopyFileRequest> body);
awaitable<Result<FileInfoResponse>> post_move_file(Ctx& ctx, Json<MoveFileRequest> body);
// Both names must pass the split before the store is used.
awaitable<Result<FileInfoResponse>> post_rename_file(Ctx& ctx, Json<RenameFileRequest> body);

}  // namespace vrk::modules::mod_filex
