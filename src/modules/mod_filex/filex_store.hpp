// The mapping store "file-exchange.json" of the file-exchange module.
//
// The store is the one persistent record of which local folders pages may use:
// per origin (the page's Origin header, "unknown" without one) named entities,
// each with named types bound to a folder. Nothing is kept in memory: every
// request reads the file anew.
//
// Writes replace the file whole (a new file beside it, flushed, renamed over
// it), so a reader never sees a half-written store and a failed write leaves
// the previous content byte for byte. Changes take turns under one
// process-wide lock (see store_lock()); reads take none.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace vrk::modules::mod_filex {

inline constexpr std::string_view kFilexTarget = "vrk_api::modules::mod_filex::filex";
// The module's name: its path segment, its usage counters' module and its
// entry in /info's module list (it adds none to the loaded-module list).
inline constexpr std::string_view kFilexName = "fileexchange";
// The store's log target: its text is fixed (log filters name it).
inline constexpr std::string_view kStoreTarget = "vrk_api::modules::mod_filex::filex_utils";
inline constexpr std::string_view kStoreFileName = "file-exchange.json";
// The transfers' and the received file's log target.
inline constexpr std::string_view kTransferTarget = "vrk_api::modules::mod_filex::filex_transfer";

// ---- the store's records

struct EntityType {
    std::string entity_type;
    std::string path;
    static constexpr auto fields() {
        return std::tuple{record::field("type", &EntityType::entity_type), record::field("path", &EntityType::path)};
    }
};

struct Entity {
    std::string app_id;
    std::string entity;
    std::vector<EntityType> types;
    static constexpr auto fields() {
        return std::tuple{record::field("appId", &Entity::app_id), record::field("entity", &Entity::entity),
                          record::field("types", &Entity::types)};
    }
};

struct FileExchangeConfig {
    std::vector<Entity> entities;
    static constexpr auto fields() { return std::tuple{record::field("entities", &FileExchangeConfig::entities)}; }
};

// The debug renderings of the log lines:
// FileExchangeConfig { entities: [Entity { app_id: "...", entity: "...", types: [...] }] }
std::string debug_text(const EntityType& type);
std::string debug_text(const Entity& entity);
std::string debug_text(const FileExchangeConfig& config);
// A text in double quotes, backslashes and quotation marks escaped.
std::string debug_quoted(std::string_view text);

// The bounds that keep the store small whatever pages send: an entity or type
// name holds at most kMaxNameBytes bytes of UTF-8, an origin at most
// kMaxTypesPerOrigin types, and no write makes the file kMaxStoreBytes long
// or longer (a write that shrinks a store already that long goes through).
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxTypesPerOrigin = 1000;
inline constexpr std::size_t kMaxStoreBytes = std::size_t{4} << 20;

// Whether an entity or type name may be stored.
bool name_fits(std::string_view name) noexcept;

// The number of types the origin holds, over all of its entities.
std::size_t types_of_origin(const std::vector<Entity>& entities, std::string_view origin);

// The list with the entities that share an (origin, entity) pair (a store
// edited by hand, or written by an older version) merged into the first of
// them, which keeps its place: every type is kept, in order; where two bind
// the same type name, the first binding stays and the other is logged at WARN.
std::vector<Entity> merge_duplicates(std::vector<Entity> entities);

// Why the store could not be read or written.
struct StoreError {
    std::string description;
};

// The stored configuration; nothing when nothing exists at the file's path.
Result<std::optional<FileExchangeConfig>, StoreError> read_file_exchange_config(
    const std::filesystem::path& user_folder);

// Which store file a read saw: its identity and its last change (every write
// replaces the file, so a write since gives another stamp).
struct StoreStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const StoreStamp&) const = default;
};

// The store as one read found it, with the stamp of the very file it read.
struct StoreRead {
    std::optional<FileExchangeConfig> config;
    StoreStamp stamp;
};

// read_file_exchange_config, with the stamp of what was read.
Result<StoreRead, StoreError> read_store(const std::filesystem::path& user_folder);

// The stamp of the store file as it is now (no read, nothing logged).
StoreStamp store_stamp(const std::filesystem::path& user_folder);
// The compact JSON text of a configuration; an error when a path is not UTF-8.
Result<std::string, StoreError> compose_file_exchange_config(const FileExchangeConfig& config);
// Replaces the store whole; on any failure the previous file is unchanged.
// Refused (nothing written) when the text would reach kMaxStoreBytes and be
// longer than the file it replaces.
Result<void, StoreError> write_file_exchange_config(const std::filesystem::path& user_folder,
                                                    const FileExchangeConfig& config);

// The one lock that every change of the store (read, change, write) holds.
// Never held while a chooser or a message box waits for the user.
core::AsyncMutex& store_lock();

// ---- lookups (copies; exact, case-sensitive comparisons)

// The entities of every other origin, in order.
std::vector<Entity> remove_app_id(const std::vector<Entity>& entities, std::string_view origin);
// The first entity of (origin, entity name).
std::optional<Entity> get_entity(const std::vector<Entity>& entities, std::string_view origin,
                                 std::string_view entity);
// The first entity of (origin, entity name) holding the type, with that type.
std::optional<std::pair<Entity, EntityType>> get_entity_by_type(const std::vector<Entity>& entities,
                                                                std::string_view origin, std::string_view entity,
                                                                std::string_view type);
// The types `from` and `to` of (origin, entity name), each as
// get_entity_by_type finds it, with the entity of the first; nothing when
// either is missing.
struct EntityTypes {
    Entity entity;
    EntityType from;
    EntityType to;
};
std::optional<EntityTypes> get_entity_types(const std::vector<Entity>& entities, std::string_view origin,
                                            std::string_view entity, std::string_view from, std::string_view to);
// Every entity of the origin, in order.
std::vector<Entity> get_domain_entities(const std::vector<Entity>& entities, std::string_view origin);

// ---- changes of the entity list

// The list with `type` bound in (origin, entity): that entity (the first of
// the pair, else a new one) without types of the same name, the new type last,
// appended after every other entity; other entities of the pair are dropped.
std::vector<Entity> with_type(const std::vector<Entity>& entities, std::string_view origin, std::string_view entity,
                              EntityType type);
// The list without the type: nothing when (origin, entity) has no entity; the
// entity moves last, or goes when it holds no type any more.
std::optional<std::vector<Entity>> without_type(const std::vector<Entity>& entities, std::string_view origin,
                                                std::string_view entity, std::string_view type);

}  // namespace vrk::modules::mod_filex
