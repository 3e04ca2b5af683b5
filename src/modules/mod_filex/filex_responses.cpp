/*
 * Fills the reply records by asking the file system during the call. Lists of types go entity by
 * entity through to_type_status, while records of single files all end in to_file_info, which
 * keeps the path shown to the page apart from the path examined. Size, time and access come from
 * separate calls, so one record can straddle a change on disk.
 */
#include "modules/mod_filex/filex_responses.hpp"

#include <fcntl.h>

#include "core/unicode.hpp"
#include "modules/mod_filex/filex_place.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;

std::string debug_text(const PageQuery& query) {
    auto number = [](const std::optional<std::uint64_t>& n) {
        return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
    };
    // The enum value is the index, so kSortOrderNames must keep the order of SortOrder. Start 0,
    // size 20 and no sort give "Some(0):Some(20):None".
    const std::string sort =
        query.sort ? "Some(" + std::string(kSortOrderNames[static_cast<std::size_t>(*query.sort)]) + ")" : "None";
    return number(query.start) + ":" + number(query.size) + ":" + sort;
}

void write_json(json::Writer& w, MappingStatus status) {
    // A status added to the enum later would go out as "UNMAPPED" until it is named here.
    w.value(status == MappingStatus::MAPPED ? "MAPPED" : "UNMAPPED");
}

TypeStatusResponse to_type_status(const Entity& entity, const EntityType& type, gen_api::PlatformKind kind,
                                  const core::page_path::Closed* closed) {
    const fs::path folder(type.path);
    if (closed != nullptr && type_out_of_reach(type.path, *closed))
        return {entity.app_id, entity.entity, type.entity_type, type.path, "", MappingStatus::UNMAPPED, 0};
    // The values are positional and the first five are all strings, so a swapped pair would still
    // compile.
    return {entity.app_id,           entity.entity,        type.entity_type, type.path,
            access_mode(folder, kind), check_status(folder), calc_size(folder)};
}

TypesListResponse to_types_list(const std::vector<Entity>& entities, gen_api::PlatformKind kind,
                                const core::page_path::Closed* closed) {
    TypesListResponse list;
    for (const auto& entity : entities) {
        // Counts types, not entities: two entities with 2 and 3 types give 5, types out of reach
        // included.
        list.total += entity.types.size();
        for (const auto& type : entity.types) list.types.push_back(to_type_status(entity, type, kind, closed));
    }
    return list;
}

TypesListResponse to_entity_types_list(const Entity& entity, gen_api::PlatformKind kind,
                                       const core::page_path::Closed* closed) {
    return to_types_list(std::vector<Entity>{entity}, kind, closed);
}

TypeCreatedResponse to_type_created(const TypeStatusResponse& status, gen_api::PlatformKind kind) {
    const fs::path folder(status.path);
    // Access and size are asked afresh rather than copied from status, and app_id comes last here,
    // unlike in TypeStatusResponse.
    return {status.entity, status.type, status.path, access_mode(folder, kind), calc_size(folder), status.app_id};
}

FileInfoResponse to_file_info(std::string entity, std::string type, std::string name,
                              std::vector<std::string> rel_path, const fs::path& path, gen_api::PlatformKind kind,
                              const std::optional<fs::path>& probe) {
    const fs::path& asked = probe ? *probe : path;
    // Taken from path, since a probe may be a descriptor path that ends in a number instead of the
    // file's name.
    const std::string own_name = path.filename().string();
    FileInfoResponse info;
    info.name = std::move(name);
    info.path = path.string();
    info.rel_path = std::move(rel_path);
    info.size = calc_size(asked);
    info.last_modification_time = format_time(last_modified(asked));
    info.is_dir = is_folder(asked);
    info.access = access_mode(asked, kind, own_name);
    info.entity = std::move(entity);
    info.type = std::move(type);
    return info;
}

std::optional<FileInfoResponse> to_dir_entry_info(std::string entity, std::string type,
                                                  std::vector<std::string> rel_path, const fs::path& path,
                                                  gen_api::PlatformKind kind) {
    std::string name = path.filename().string();
    // The path is checked too, because a valid name can lie under a folder whose name is not
    // UTF-8.
    if (!unicode::is_valid_utf8(name) || !unicode::is_valid_utf8(path.string())) return std::nullopt;
    return to_file_info(std::move(entity), std::move(type), std::move(name), std::move(rel_path), path, kind);
}

FileInfoResponse reply_for(const core::Fd& parent, const std::string& last, const std::string& text, FileNames names,
                           gen_api::PlatformKind kind, const core::page_path::Closed& closed) {
    // The object itself, reached beneath its folder; should it have gone since, the path text is asked.
    auto probe = core::page_path::open_beneath(parent.get(), std::span(&last, 1), O_PATH, closed);
    // The path leads through the descriptor probe holds, so probe must live until to_file_info
    // returns. O_PATH needs no read permission on the object, so an unreadable file can still be
    // described.
    const std::optional<fs::path> probe_path =
        probe ? std::optional<fs::path>(probe.fd.proc_path()) : std::nullopt;
    return to_file_info(std::move(names.entity), std::move(names.type), std::move(names.name),
                        std::move(names.rel_path), fs::path(text), kind, probe_path);
}

}  // namespace vrk::modules::mod_filex
