// The reply records of the file-exchange routes, the paging query record and
// the builders that fill the records from the file system as it is now.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/page_path.hpp"
#include "core/record.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "modules/mod_filex/filex_store.hpp"

namespace vrk::modules::mod_filex {

using record::field;

// ---- the paging query of the list routes

enum class SortOrder : std::uint8_t { ASC, DESC };
inline constexpr std::array<std::string_view, 2> kSortOrderNames{"ASC", "DESC"};
constexpr std::span<const std::string_view> json_enum_names(SortOrder) { return kSortOrderNames; }

struct PageQuery {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> size;
    std::optional<SortOrder> sort;
    static constexpr auto fields() {
        return std::tuple{field("start", &PageQuery::start), field("size", &PageQuery::size),
                          field("sort", &PageQuery::sort)};
    }
};

// "Some(3):None:Some(DESC)": start, size and sort, absent values told apart.
std::string debug_text(const PageQuery& query);

// ---- reply records

void write_json(json::Writer& w, MappingStatus status);

struct TypeStatusResponse {
    std::string app_id;
    std::string entity;
    std::string type;
    std::string path;
    std::string access;
    MappingStatus status = MappingStatus::UNMAPPED;
    std::uint64_t total = 0;
    static constexpr auto fields() {
        return std::tuple{field("appId", &TypeStatusResponse::app_id), field("entity", &TypeStatusResponse::entity),
                          field("type", &TypeStatusResponse::type), field("path", &TypeStatusResponse::path),
                          field("access", &TypeStatusResponse::access), field("status", &TypeStatusResponse::status),
                          field("total", &TypeStatusResponse::total)};
    }
};

struct TypeCreatedResponse {
    std::string entity;
    std::string type;
    std::string abs_path;
    std::string access_mode;
    std::uint64_t total = 0;
    std::string app_id;
    static constexpr auto fields() {
        return std::tuple{field("entity", &TypeCreatedResponse::entity), field("type", &TypeCreatedResponse::type),
                          field("absPath", &TypeCreatedResponse::abs_path),
                          field("accessMode", &TypeCreatedResponse::access_mode),
                          field("total", &TypeCreatedResponse::total), field("appId", &TypeCreatedResponse::app_id)};
    }
};

struct TypesListResponse {
    std::vector<TypeStatusResponse> types;
    std::uint64_t total = 0;
    static constexpr auto fields() {
        return std::tuple{field("types", &TypesListResponse::types), field("total", &TypesListResponse::total)};
    }
};

struct FileInfoResponse {
    std::string name;
    std::string path;
    std::vector<std::string> rel_path;
    std::uint64_t size = 0;
    std::string last_modification_time;
    bool is_dir = false;
    std::string access;
    std::string entity;
    std::string type;
    static constexpr auto fields() {
        return std::tuple{field("name", &FileInfoResponse::name),
                          field("path", &FileInfoResponse::path),
                          field("relPath", &FileInfoResponse::rel_path),
                          field("size", &FileInfoResponse::size),
                          field("lastModificationTime", &FileInfoResponse::last_modification_time),
                          field("isDir", &FileInfoResponse::is_dir),
                          field("access", &FileInfoResponse::access),
                          field("entity", &FileInfoResponse::entity),
                          field("type", &FileInfoResponse::type)};
    }
};

struct FilesListResponse {
    std::vector<FileInfoResponse> files;
    std::uint64_t total = 0;
    static constexpr auto fields() {
        return std::tuple{field("files", &FilesListResponse::files), field("total", &FilesListResponse::total)};
    }
};

// ---- builders (they ask the file system; none fails)

// Given `closed`, a type whose folder lies in a closed tree (stored before
// that rule) is not examined: it answers as a folder that cannot be (no
// access letters, "UNMAPPED", 0).
TypeStatusResponse to_type_status(const Entity& entity, const EntityType& type, gen_api::PlatformKind kind,
                                  const core::page_path::Closed* closed = nullptr);
TypesListResponse to_types_list(const std::vector<Entity>& entities, gen_api::PlatformKind kind,
                                const core::page_path::Closed* closed = nullptr);
TypesListResponse to_entity_types_list(const Entity& entity, gen_api::PlatformKind kind,
                                       const core::page_path::Closed* closed = nullptr);
TypeCreatedResponse to_type_created(const TypeStatusResponse& status, gen_api::PlatformKind kind);

// The record of a path below a type folder. `path` is the text answered; the
// file system is asked about `probe` (the same object, opened beneath its type
// folder), or about `path` when no probe is given.
FileInfoResponse to_file_info(std::string entity, std::string type, std::string name,
                              std::vector<std::string> rel_path, const std::filesystem::path& path,
                              gen_api::PlatformKind kind, const std::optional<std::filesystem::path>& probe = {});

// The record of an entry found by listing a folder: named after its last
// component. Nothing when its name or path is not UTF-8 text.
std::optional<FileInfoResponse> to_dir_entry_info(std::string entity, std::string type,
                                                  std::vector<std::string> rel_path,
                                                  const std::filesystem::path& path, gen_api::PlatformKind kind);

// The names a file operation's reply carries.
struct FileNames {
    std::string entity;
    std::string type;                    // the reply's type
    std::string name;                    // the reply's name
    std::vector<std::string> rel_path;   // the reply's relPath
};

// The record of `last` in the opened folder `parent`, answered as the path
// `text`; the object itself is examined beneath its folder.
FileInfoResponse reply_for(const core::Fd& parent, const std::string& last, const std::string& text,
                           FileNames names, gen_api::PlatformKind kind, const core::page_path::Closed& closed);

}  // namespace vrk::modules::mod_filex
