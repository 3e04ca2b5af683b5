/*
 * Keeps the mappings of origins to local folders in one JSON file and computes changed versions of
 * their list. A change runs in three steps: read_store parses the file and stamps it, with_type or
 * without_type builds a new list from the one read, and write_file_exchange_config checks and
 * replaces the file. The caller holds store_lock() over all three, since none of them takes it and
 * a write in between would be lost. The lookups touch no file and hand back copies.
 */
#include "modules/mod_filex/filex_store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;

namespace {

void debug(std::string_view message) { log::event(kStoreTarget, log::Level::Debug, message); }

template <class T>
std::string debug_list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(items[i]);
    }
    return out + "]";
}

bool stat_of(const fs::path& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

}  // namespace

// ---- records

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string debug_text(const EntityType& type) {
    return "EntityType { entity_type: " + debug_quoted(core::logged_page_text(type.entity_type)) +
           ", path: " + debug_quoted(core::logged_page_text(type.path)) + " }";
}

std::string debug_text(const Entity& entity) {
    return "Entity { app_id: " + debug_quoted(core::logged_page_text(entity.app_id)) +
           ", entity: " + debug_quoted(core::logged_page_text(entity.entity)) +
           ", types: " + debug_list(entity.types) + " }";
}

std::string debug_text(const FileExchangeConfig& config) {
    return "FileExchangeConfig { entities: " + debug_list(config.entities) + " }";
}

// ---- the file

namespace {

StoreStamp stamp_of(const struct stat& info) {
    // The leading true is `exists`, which keeps the stamp of a real file different from a default
    // one. Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
    return {true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace

// A missing file is a success with no config and a default stamp, while a file that exists but
// cannot be opened, read or parsed is an error, so a damaged store is not mistaken for an absent
// one.
Result<StoreRead, StoreError> read_store(const fs::path& user_folder) {
    const fs::path path = user_folder / kStoreFileName;
    struct stat info {};
    const bool exists = stat_of(path, info);
    debug(std::string("File exists: ") + (exists ? "true" : "false"));
    if (!exists) return StoreRead{};
    core::FileHold held;
    auto content = core::read_file(path, held);
    // fstat on the descriptor that was read replaces what stat said about the path: should a write
    // rename a new file into place in between, the stamp still belongs to the content read.
    if (!content || ::fstat(held.get(), &info) != 0) return StoreError{"the store cannot be opened or read"};
    auto read = json::read_record<FileExchangeConfig>(*content);
    if (!read) return StoreError{read.error()};
    return StoreRead{std::move(read).value(), stamp_of(info)};
}

Result<std::optional<FileExchangeConfig>, StoreError> read_file_exchange_config(const fs::path& user_folder) {
    auto read = read_store(user_folder);
    if (!read) return read.error();
    return std::move(read->config);
}

// Compared with the stamp of an earlier read_store, this tells whether the store was replaced
// since. A file missing both then and now gives two default stamps, which compare equal.
StoreStamp store_stamp(const fs::path& user_folder) {
    struct stat info {};
    if (!stat_of(user_folder / kStoreFileName, info)) return {};
    return stamp_of(info);
}

Result<std::string, StoreError> compose_file_exchange_config(const FileExchangeConfig& config) {
    // Every text is checked before the writer starts, so one bad byte in any entity refuses the
    // whole configuration.
    for (const auto& entity : config.entities) {
        bool valid = unicode::is_valid_utf8(entity.app_id) && unicode::is_valid_utf8(entity.entity);
        for (const auto& type : entity.types)
            valid = valid && unicode::is_valid_utf8(type.entity_type) && unicode::is_valid_utf8(type.path);
        if (!valid) return StoreError{"a text or path of the store is not UTF-8"};
    }
    json::Writer writer(std::string{});
    writer.value(config);
    return std::move(writer).take();
}

Result<void, StoreError> write_file_exchange_config(const fs::path& user_folder, const FileExchangeConfig& config) {
    auto text = compose_file_exchange_config(config);
    if (!text) return text.error();
    const fs::path path = user_folder / kStoreFileName;
    if (log::enabled(kStoreTarget, log::Level::Debug)) {
        std::string doubled;
        for (const char c : path.string()) {
            doubled += c;
            if (c == '\\') doubled += c;
        }
        debug("File path: \"" + doubled + "\"");
    }
    // The limit is 4194304 bytes, and the size of the file in place matters only from there on.
    // With 5000000 bytes stored, a text of 4500000 passes and one of 5000001 is refused; with no
    // file to replace, 4194304 is already refused.
    if (text->size() >= kMaxStoreBytes) {
        struct stat info {};
        if (!stat_of(path, info) || text->size() > static_cast<std::uint64_t>(info.st_size))
            return StoreError{"the store would grow beyond its limit"};
    }
    if (auto error = core::write_file_atomic(path, *text, core::kOwnerOnly)) return StoreError{error.message()};
    return {};
}

// Counts bytes, not characters: 127 times é is 254 bytes and fits, 128 times is 256 and does not.
bool name_fits(std::string_view name) noexcept { return name.size() <= kMaxNameBytes; }

std::size_t types_of_origin(const std::vector<Entity>& entities, std::string_view origin) {
    std::size_t count = 0;
    for (const auto& entity : entities)
        if (entity.app_id == origin) count += entity.types.size();
    return count;
}

// Example: (o, e) with a bound to /x, then (o, e) with a bound to /y and b to /z, gives one (o, e)
// with a at /x and b at /z, and one warning for /y. A repeated type with the same path is dropped
// without a warning.
std::vector<Entity> merge_duplicates(std::vector<Entity> entities) {
    std::vector<Entity> merged;
    merged.reserve(entities.size());
    for (auto& entity : entities) {
        auto first = std::find_if(merged.begin(), merged.end(), [&](const Entity& kept) {
            return kept.app_id == entity.app_id && kept.entity == entity.entity;
        });
        if (first == merged.end()) {
            merged.push_back(std::move(entity));
            continue;
        }
        for (auto& type : entity.types) {
            auto bound = std::find_if(first->types.begin(), first->types.end(),
                                      [&](const EntityType& held) { return held.entity_type == type.entity_type; });
            if (bound == first->types.end()) {
                first->types.push_back(std::move(type));
            } else if (bound->path != type.path) {
                log::event(kStoreTarget, log::Level::Warn,
                           "Duplicate entity " + debug_quoted(entity.entity) + " of " + debug_quoted(entity.app_id) +
                               " merged: type " + debug_quoted(type.entity_type) + " keeps " +
                               debug_quoted(bound->path) + ", drops " + debug_quoted(type.path));
            }
        }
    }
    return merged;
}

// A function-local static is built once, on the first call, even when threads race for it, so
// every caller gets the same lock.
core::AsyncMutex& store_lock() {
    static core::AsyncMutex lock;
    return lock;
}

// ---- lookups

std::vector<Entity> remove_app_id(const std::vector<Entity>& entities, std::string_view origin) {
    log::Span span(kStoreTarget, "remove_app_id");
    std::vector<Entity> kept;
    for (const auto& entity : entities)
        if (entity.app_id != origin) kept.push_back(entity);
    return kept;
}

std::optional<Entity> get_entity(const std::vector<Entity>& entities, std::string_view origin,
                                 std::string_view entity) {
    log::Span span(kStoreTarget, "get_entity");
    for (const auto& candidate : entities)
        if (candidate.app_id == origin && candidate.entity == entity) return candidate;
    return std::nullopt;
}

std::optional<std::pair<Entity, EntityType>> get_entity_by_type(const std::vector<Entity>& entities,
                                                                std::string_view origin, std::string_view entity,
                                                                std::string_view type) {
    log::Span span(kStoreTarget, "get_entity_by_type");
    for (const auto& candidate : entities) {
        if (candidate.app_id != origin || candidate.entity != entity) continue;
        // An entity of the pair without the type does not end the search: if the first holds a and
        // a second holds b, asking for b returns the second, where get_entity would return the
        // first.
        for (const auto& held : candidate.types)
            if (held.entity_type == type) return std::pair{candidate, held};
    }
    return std::nullopt;
}

std::optional<EntityTypes> get_entity_types(const std::vector<Entity>& entities, std::string_view origin,
                                            std::string_view entity, std::string_view from, std::string_view to) {
    // The two searches are independent, so with duplicate entities `from` and `to` may come from
    // different ones, and the entity returned need not hold `to`.
    auto first = get_entity_by_type(entities, origin, entity, from);
    if (!first) return std::nullopt;
    auto second = get_entity_by_type(entities, origin, entity, to);
    if (!second) return std::nullopt;
    return EntityTypes{std::move(first->first), std::move(first->second), std::move(second->second)};
}

std::vector<Entity> get_domain_entities(const std::vector<Entity>& entities, std::string_view origin) {
    log::Span span(kStoreTarget, "get_domain_entities");
    std::vector<Entity> found;
    for (const auto& entity : entities)
        if (entity.app_id == origin) found.push_back(entity);
    return found;
}

// ---- changes of the entity list

std::vector<Entity> with_type(const std::vector<Entity>& entities, std::string_view origin, std::string_view entity,
                              EntityType type) {
    // Where the pair has duplicates, running merge_duplicates over the list first folds their
    // types into the first entity, the one kept here.
    auto found = get_entity(entities, origin, entity);
    std::vector<Entity> changed;
    for (const auto& e : entities)
        if (!found || e.app_id != origin || e.entity != entity) changed.push_back(e);
    Entity bound = found ? std::move(*found) : Entity{std::string(origin), std::string(entity), {}};
    // Must precede the push_back: it reads type.entity_type before `type` is moved, and it would
    // otherwise erase the new binding too. Binding a to /z in [a: /x, b: /y] gives [b: /y, a: /z].
    std::erase_if(bound.types, [&](const EntityType& t) { return t.entity_type == type.entity_type; });
    bound.types.push_back(std::move(type));
    changed.push_back(std::move(bound));
    return changed;
}

std::optional<std::vector<Entity>> without_type(const std::vector<Entity>& entities, std::string_view origin,
                                                std::string_view entity, std::string_view type) {
    auto found = get_entity(entities, origin, entity);
    if (!found) return std::nullopt;
    std::vector<Entity> changed;
    for (const auto& e : entities)
        if (e.app_id != origin || e.entity != entity) changed.push_back(e);
    // A type the entity does not hold is no error: the list still comes back, with the entity
    // moved last; only a missing entity yields nothing.
    std::erase_if(found->types, [&](const EntityType& t) { return t.entity_type == type; });
    if (!found->types.empty()) changed.push_back(std::move(*found));
    return changed;
}

}  // namespace vrk::modules::mod_filex
